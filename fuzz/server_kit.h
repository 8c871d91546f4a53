// What the fuzzers of kestrum-server share: the way to the in-process server on its loopback port, and
// sends that go out whole unless the server closes first.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "loopback.h"
#include "transport.h"

namespace server_kit {

// A connection through the kit, whose waits take libFuzzer's timer signal in their stride (a SYN that met
// one of the server's TIME_WAIT connections on the same ports is sent again a second later, so the limit
// is generous). Short waits for each send and receive, and no Nagle delay. KS_INVALID_SOCKET when the
// server did not take the connection within 5 s.
inline sock_t connect_loopback(int port) {
  sockaddr_storage a{};
  const socklen_t len = loopback_address(AF_INET, port, &a);
  sock_t s = KS_INVALID_SOCKET;
  const ConnectResult r =
      connect_address(reinterpret_cast<const sockaddr *>(&a), len, nullptr, 0, 5000, nullptr, &s);
  if (r != ConnectResult::ok) return KS_INVALID_SOCKET;
  sock_set_recv_timeout(s, 20);
  sock_set_send_timeout(s, 20);
  sock_set_int(s, IPPROTO_TCP, TCP_NODELAY, 1);
  return s;
}

// Sends bytes, in at most 200 tries of the socket's short wait; stops early when the server has closed.
inline void send_all(int s, const std::string &bytes) {
  size_t at = 0;
  for (int i = 0; at < bytes.size() && i < 200; ++i) {
    const ssize_t r = ::send(s, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (r > 0)
      at += static_cast<size_t>(r);
    else if (r < 0 && errno != EAGAIN && errno != EINTR)
      break;
  }
}

}  // namespace server_kit
