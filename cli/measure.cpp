#include "measure.h"

#include <kestrum.h>

#include <cstdio>

#include "events.h"
#include "host_port.h"
#include "interrupts.h"
#include "json_view.h"
#include "progress.h"

namespace {

// The samples of a full run's ping, as it has always taken them.
constexpr int kFullRunPings = 10;

// One run's view of its session's events, on the thread that runs the session.
struct Watch {
  const Options *o = nullptr;
  Target *target = nullptr;
  RunRecord *record = nullptr;
  long long run = 0;
  kestrum_session *session = nullptr;
  int ping_count = 0;
  int pings = 0;
};

int ping_count(const Options &o) { return o.only == TestSelection::ping ? o.count : kFullRunPings; }

// The progress line: the pings counted against those planned, a transfer's average so far, and its end.
void draw(Watch *w, const JsonView &e, const std::string &kind) {
  const std::string test = e.text("test");
  if (kind == "latency" && test == "ping") {
    ++w->pings;
    progress_report("ping", 0.0, w->pings * 100 / (w->ping_count > 0 ? w->ping_count : 1));
  } else if (kind == "progress") {
    progress_report(test.c_str(), e.number_or("mbps", 0), static_cast<int>(e.number_or("percent", 0)));
  } else if (kind == "test_end" && test != "ping" && test != "idle") {
    progress_report(test.c_str(), e.number_or("result/mbps", 0), 100);
  }
}

void on_event(const char *event_json, void *user) {
  auto *w = static_cast<Watch *>(user);
  const std::string text = event_json;
  trace_event(&w->record->trace, text);
  const JsonView e(text);
  const std::string kind = e.text("event");
  if (kind == "start") {
    // The address the name gave: every later run of the series measures it.
    std::string address;
    int port = 0;
    if (w->target->address.empty() && split_address(e.text("server"), &address, &port)) {
      w->target->address = address;
    }
  }
  if (w->o->json_stream) {
    if (kind == "start") {
      const int count = w->ping_count;
      event_start(text, w->run, w->target->display(),
                  w->o->only == TestSelection::ping ? 0 : w->o->duration_ms,
                  w->o->only == TestSelection::ping || w->o->only == TestSelection::all ? count : 0);
    } else if (kind != "result" && kind != "error") {
      // The command ends a run with its own result or error line.
      event_forward(text);
      if (kind == "latency" && e.text("test") == "ping") {
        ++w->pings;
        event_ping_progress(e.number_or("time", 0), w->pings * 100 / (w->ping_count > 0 ? w->ping_count : 1));
      }
    }
  } else {
    draw(w, e, kind);
  }
  // The interrupt cancels the session itself; this catches one that came as the run started.
  if (interrupted()) kestrum_session_cancel(w->session);
}

}  // namespace

std::string session_options(const Options &o, const std::string &host, int port) {
  std::string tests;
  switch (o.only) {
    case TestSelection::ping:
      tests = "[\"ping\"]";
      break;
    case TestSelection::download:
      tests = "[\"download\"]";
      break;
    case TestSelection::upload:
      tests = "[\"upload\"]";
      break;
    case TestSelection::all:
      tests = o.bidir ? "[\"ping\",\"bidirectional\"]" : "[\"ping\",\"download\",\"upload\"]";
      break;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", o.duration_ms / 1000.0);
  const char *family = o.family == Family::ipv4 ? "ipv4" : o.family == Family::ipv6 ? "ipv6" : "any";
  return "{\"server\":" + json_quoted(host_port_text(host, port)) + ",\"tests\":" + tests +
         ",\"seconds\":" + seconds + ",\"flows\":" + std::to_string(o.parallel) +
         ",\"ping_count\":" + std::to_string(ping_count(o)) + ",\"family\":\"" + family +
         "\",\"window_bytes\":" + std::to_string(o.window_bytes) + "}";
}

Outcome measure_once(const Options &o, Target *target, long long run, RunRecord *record) {
  if (interrupted()) return Outcome::cancelled;
  Watch w;
  w.o = &o;
  w.target = target;
  w.record = record;
  w.run = run;
  w.ping_count = ping_count(o);
  const std::string options = session_options(o, target->session_host(), target->port);
  kestrum_session *s = kestrum_session_new(options.c_str(), on_event, &w);
  if (s == nullptr) {
    record->error = "out of memory";
    return Outcome::failed;
  }
  w.session = s;
  interrupts_watch(s);
  const int rc = kestrum_session_run(s);
  interrupts_forget(s);
  record->result = kestrum_session_result_json(s);
  record->error = kestrum_session_error(s);
  kestrum_session_free(s);
  // Whatever the session made of it, an interrupted run counts as cancelled, not as measured or failed.
  if (interrupted()) return Outcome::cancelled;
  return rc == 0 ? Outcome::ok : Outcome::failed;
}
