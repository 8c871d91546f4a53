// The server a session measures: its name resolved once, on a thread of its own so that a cancel does
// not wait for a slow name server, and how its address is written in every message and document.
#pragma once

#include <string>

#include "session_options.h"
#include "transport.h"

struct ServerAddress {
  sockaddr_storage addr{};
  int len = 0;
  std::string numeric;  // "192.0.2.10", "2001:db8::1"
  int port = 0;
  std::string text;  // "192.0.2.10:9301", "[2001:db8::1]:9301"
};

enum class ResolveOutcome { ok, failed, cancelled };

// Resolves host (without brackets) and port to the first address the resolver prefers of the family.
// A numeric address is taken at once; a name is looked up on a thread of its own while this thread looks
// at *stop every kStopPollMs, and a cancel leaves the lookup to finish by itself (it holds nothing of the
// caller's). On failed, *why says what the resolver said.
ResolveOutcome resolve_server(const std::string &host, int port, AddressFamily family, const StopFlag *stop,
                              ServerAddress *out, std::string *why);

// "ADDR:PORT" of a socket address, brackets around IPv6; "?" when it cannot be written.
std::string address_text(const sockaddr *sa, int len);
