#include "address.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

int family_hint(AddressFamily f) {
  return f == AddressFamily::ipv4 ? AF_INET : f == AddressFamily::ipv6 ? AF_INET6 : AF_UNSPEC;
}

// One lookup, shared between the thread that asked and the thread that asks the resolver: whichever lets
// go last frees it, so a cancelled caller can leave at once.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  sockaddr_storage addr{};
  int len = 0;
  std::string host;
  std::string service;
  int family = AF_UNSPEC;
  int flags = 0;
};

void run_lookup(const std::shared_ptr<Lookup> &l) {
  addrinfo hints{};
  hints.ai_family = l->family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = l->flags;
  addrinfo *list = nullptr;
  // The socket layer is started for the lookup's own sake: a cancelled caller may stop its share of it
  // while the resolver still works.
  net_startup();
  const int rc = getaddrinfo(l->host.c_str(), l->service.c_str(), &hints, &list);
  {
    std::lock_guard<std::mutex> lock(l->mu);
    l->rc = rc;
    if (rc == 0 && list != nullptr) {
      l->len = static_cast<int>(list->ai_addrlen < sizeof l->addr ? list->ai_addrlen : sizeof l->addr);
      std::memcpy(&l->addr, list->ai_addr, static_cast<size_t>(l->len));
    } else if (rc == 0) {
      l->rc = EAI_NONAME;
    }
    l->done = true;
  }
  if (list != nullptr) freeaddrinfo(list);
  net_shutdown();
  l->done_cv.notify_all();
}

std::string resolver_text(int rc) {
#if defined(_WIN32)
  // gai_strerror is not thread-safe on Windows; the codes there are Winsock's.
  switch (rc) {
    case EAI_NONAME:
      return "no such name";
    case EAI_AGAIN:
      return "temporary failure in name resolution";
    case EAI_FAMILY:
      return "no address of that family";
    default:
      return "the resolver failed (" + std::to_string(rc) + ")";
  }
#else
  return gai_strerror(rc);
#endif
}

}  // namespace

std::string address_text(const sockaddr *sa, int len) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (getnameinfo(sa, static_cast<socklen_t>(len), host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  const bool v6 = sa->sa_family == AF_INET6;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + serv;
}

ResolveOutcome resolve_server(const std::string &host, int port, AddressFamily family, const StopFlag *stop,
                              ServerAddress *out, std::string *why) {
  auto l = std::make_shared<Lookup>();
  l->host = host;
  l->service = std::to_string(port);
  l->family = family_hint(family);
  const char *family_words = family == AddressFamily::ipv4   ? " to an IPv4 address"
                             : family == AddressFamily::ipv6 ? " to an IPv6 address"
                                                             : "";
  // An address literal needs no resolver, and no thread.
  l->flags = AI_NUMERICHOST;
  run_lookup(l);
  if (l->rc != 0) {
    l = std::make_shared<Lookup>();
    l->host = host;
    l->service = std::to_string(port);
    l->family = family_hint(family);
    l->done = false;
    try {
      std::thread([l] { run_lookup(l); }).detach();
    } catch (const std::system_error &) {
      *why = "Out of resources: cannot start a thread to resolve " + host;
      return ResolveOutcome::failed;
    }
    std::unique_lock<std::mutex> lock(l->mu);
    while (!l->done) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return ResolveOutcome::cancelled;
      l->done_cv.wait_for(lock, std::chrono::milliseconds(kStopPollMs));
    }
  }
  std::lock_guard<std::mutex> lock(l->mu);
  if (l->rc != 0) {
    *why = "Cannot resolve " + host + family_words + ": " + resolver_text(l->rc);
    return ResolveOutcome::failed;
  }
  ServerAddress a;
  std::memcpy(&a.addr, &l->addr, static_cast<size_t>(l->len));
  a.len = l->len;
  a.port = port;
  a.text = address_text(reinterpret_cast<const sockaddr *>(&a.addr), a.len);
  char numeric[NI_MAXHOST] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr *>(&a.addr), static_cast<socklen_t>(a.len), numeric,
                  sizeof numeric, nullptr, 0, NI_NUMERICHOST) == 0) {
    a.numeric = numeric;
  }
  *out = a;
  return ResolveOutcome::ok;
}
