/* A host of the session interface in plain C: the header compiles as C, a measurement runs with its
 * events counted, a cancel from the event callback ends the next one, and the texts read as documented.
 * Usage: session_c_host HOST:PORT (a kestrum-server). */
#include <stdio.h>
#include <string.h>

#include "kestrum.h"

struct tally {
  int events;
  int starts;
  int progress;
  int results;
  int errors;
  int first_is_start;
  int cancel_on_progress;
  kestrum_session *session;
  char last[32];
};

static void on_event(const char *event_json, void *user_data) {
  struct tally *t = (struct tally *)user_data;
  const char *kind = strstr(event_json, "\"event\":\"");
  if (kind == NULL) return;
  kind += 9;
  if (t->events == 0) t->first_is_start = strncmp(kind, "start\"", 6) == 0;
  t->events++;
  if (strncmp(kind, "start\"", 6) == 0) t->starts++;
  if (strncmp(kind, "progress\"", 9) == 0) {
    t->progress++;
    if (t->cancel_on_progress) kestrum_session_cancel(t->session);
  }
  if (strncmp(kind, "result\"", 7) == 0) t->results++;
  if (strncmp(kind, "error\"", 6) == 0) t->errors++;
  snprintf(t->last, sizeof t->last, "%.*s", (int)(strchr(kind, '"') - kind), kind);
}

static int fail(const char *what, kestrum_session *s) {
  fprintf(stderr, "session_c_host: %s (error: %s)\n", what, s != NULL ? kestrum_session_error(s) : "-");
  return 1;
}

int main(int argc, char **argv) {
  char options[256];
  struct tally t;
  kestrum_session *s;
  if (argc != 2) return fail("usage: session_c_host HOST:PORT", NULL);
  if (kestrum_api_version() != 2) return fail("api version is not 2", NULL);

  /* Bad options: -1, the error names the member, and nothing else happens. */
  s = kestrum_session_new("{\"server\":\"127.0.0.1\",\"flows\":99}", NULL, NULL);
  if (s == NULL) return fail("no session", NULL);
  if (kestrum_session_run(s) != -1) return fail("bad options ran", s);
  if (strncmp(kestrum_session_error(s), "Invalid option \"flows\"", 22) != 0)
    return fail("bad options' text", s);
  kestrum_session_free(s);

  /* A measurement: start first, one result last, progress on the way. */
  snprintf(options, sizeof options,
           "{\"server\":\"%s\",\"tests\":[\"ping\",\"download\",\"upload\"],\"seconds\":0.3,\"flows\":2,"
           "\"ping_count\":3}",
           argv[1]);
  memset(&t, 0, sizeof t);
  s = kestrum_session_new(options, on_event, &t);
  t.session = s;
  if (kestrum_session_run(s) != 0) return fail("the measurement failed", s);
  if (!t.first_is_start || t.starts != 1 || t.results != 1 || t.errors != 0 || strcmp(t.last, "result") != 0)
    return fail("events out of order", s);
  if (t.progress < 2) return fail("too few progress events", s);
  if (strstr(kestrum_session_result_json(s), "\"download\":{\"mbps\":") == NULL)
    return fail("no download", s);
  if (strcmp(kestrum_session_error(s), "") != 0) return fail("an error text after success", s);

  /* A cancel from the callback ends the run with "Cancelled by user" and an error event last. */
  memset(&t, 0, sizeof t);
  t.session = s;
  t.cancel_on_progress = 1;
  kestrum_session_free(s);
  snprintf(options, sizeof options, "{\"server\":\"%s\",\"tests\":[\"download\"],\"seconds\":30}", argv[1]);
  s = kestrum_session_new(options, on_event, &t);
  t.session = s;
  if (kestrum_session_run(s) != -1) return fail("the cancelled run succeeded", s);
  if (strcmp(kestrum_session_error(s), "Cancelled by user") != 0) return fail("the cancel's text", s);
  if (strcmp(t.last, "error") != 0) return fail("the last event is not the error", s);
  kestrum_session_free(s);
  kestrum_session_free(NULL);
  puts("session c host ok");
  return 0;
}
