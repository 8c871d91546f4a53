/* A resolver that takes its time, for the command's tests: loaded with LD_PRELOAD, it makes every lookup
 * of a name ending in ".slow.test" wait KESTRUM_TEST_RESOLVE_MS milliseconds (default 3000) and then
 * answer 127.0.0.1, as a name server far away would; every other lookup goes to the C library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

__attribute__((visibility("default"))) int getaddrinfo(const char *node, const char *service,
                                                       const struct addrinfo *hints, struct addrinfo **res) {
  getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  const char *suffix = ".slow.test";
  /* A lookup of an address literal alone never asks a name server, and fails at once for a name. */
  const int numeric_only = hints != NULL && (hints->ai_flags & AI_NUMERICHOST) != 0;
  if (!numeric_only && node != NULL && strlen(node) > strlen(suffix) &&
      strcmp(node + strlen(node) - strlen(suffix), suffix) == 0) {
    const char *ms_text = getenv("KESTRUM_TEST_RESOLVE_MS");
    long ms = ms_text != NULL ? atol(ms_text) : 3000;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
    struct addrinfo numeric;
    memset(&numeric, 0, sizeof numeric);
    if (hints != NULL) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    if (numeric.ai_family == AF_INET6) return EAI_ADDRFAMILY;
    return real("127.0.0.1", service, &numeric, res);
  }
  return real(node, service, hints, res);
}
