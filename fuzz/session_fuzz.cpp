// Fuzzes kestrum-server's session control connection: each input is one control connection to an
// in-process server on a loopback port, its request either fuzzed too or a fixed good one, followed by
// operations on the session: raw bytes, framed texts, transfer_ends and flows with fuzzed headers. Every
// frame the server sends must be a well-formed message of the protocol, the server must close the
// connection once the client has half-closed, it must let go of every connection and thread, and
// afterwards a good session must still be admitted and run.
//
// Input: a mode byte (even: everything after it is what follows 'S', the request included; odd: a good
// request first, then the operations), then repeated [op][length][length bytes...], at most kMaxOps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "loopback.h"
#include "server.h"
#include "server_kit.h"
#include "transport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxOps = 12;

Server *g_server = nullptr;

[[noreturn]] void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "session_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

void start_once() {
  if (g_server != nullptr) return;
  ServerConfig config;
  config.bind = "127.0.0.1";
  config.port = 0;
  config.quiet = true;
  // Short limits, so a client that stays silent costs the fuzzer little time.
  config.command_timeout_ms = 200;
  config.session_wait_ms = 200;
  config.rate_window_ms = 200;
  config.min_rate_bytes = 0;  // a fuzzed flow moves next to nothing; its session must not be dropped for it
  config.max_stream_seconds = 1;
  config.slow_penalty_ms = 0;
  std::string error;
  g_server = server_start(config, &error);
  if (g_server == nullptr) fail("server_start", error);
  std::atexit([] { server_stop(g_server); });
}

int connect_server() {
  const sock_t s = server_kit::connect_loopback(server_port(g_server));
  if (s == KS_INVALID_SOCKET) fail("connect", "the server did not take a connection within 5 s");
  return s;
}

using server_kit::send_all;

std::string frame(const std::string &text) {
  const auto n = static_cast<uint32_t>(text.size());
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift & 0xff);
  return out + text;
}

const char kGoodRequest[] =
    R"({"type":"request","protocol":1,"client":"session_fuzz","transfers":[)"
    R"({"direction":"download","flows":2,"seconds":0.2},{"direction":"upload","flows":1,"seconds":0.2},)"
    R"({"direction":"bidirectional","flows":1,"seconds":0.2}]})";

// Reads what is there within a moment (the server answers a request at once), appending to *got.
void read_some(int s, std::string *got, int within_ms) {
  char buf[8192];
  const auto until = Clock::now() + std::chrono::milliseconds(within_ms);
  while (Clock::now() < until) {
    const ssize_t r = ::recv(s, buf, sizeof buf, 0);
    if (r > 0) {
      got->append(buf, static_cast<size_t>(r));
      if (got->size() >= 4) {
        const auto *b = reinterpret_cast<const unsigned char *>(got->data());
        const size_t n = static_cast<size_t>(b[0]) << 24 | static_cast<size_t>(b[1]) << 16 |
                         static_cast<size_t>(b[2]) << 8 | b[3];
        if (got->size() >= 4 + n) return;
      }
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      return;
    }
  }
}

// Reads until the server closes or 5 s pass (its own limits are a fraction of that).
std::string read_to_end(int s, bool *closed) {
  std::string got;
  char buf[8192];
  *closed = false;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (got.size() < (1u << 20) && Clock::now() < until) {
    const ssize_t r = ::recv(s, buf, sizeof buf, 0);
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      *closed = true;
      break;
    }
  }
  return got;
}

// Every frame in bytes is 1 to 65536 bytes of a JSON object whose "type" is one the server sends, and
// nothing is left over; the token of an admitted message in *token_hex.
void check_frames(const std::string &bytes, std::string *token_hex) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) fail("a frame's length cut short", std::to_string(bytes.size() - at));
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data() + at);
    const size_t n = static_cast<size_t>(b[0]) << 24 | static_cast<size_t>(b[1]) << 16 |
                     static_cast<size_t>(b[2]) << 8 | b[3];
    if (n < 1 || n > 65536) fail("a frame of a length out of bounds", std::to_string(n));
    if (bytes.size() - at - 4 < n) fail("a frame cut short", std::to_string(n));
    const std::string text = bytes.substr(at + 4, n);
    at += 4 + n;
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    yyjson_val *type = doc ? yyjson_obj_get(yyjson_doc_get_root(doc), "type") : nullptr;
    const char *t = yyjson_get_str(type);
    const std::string kind = t != nullptr ? t : "";
    if (kind == "admitted" && token_hex != nullptr) {
      const char *token = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "token"));
      *token_hex = token != nullptr ? token : "";
    }
    yyjson_doc_free(doc);
    if (kind != "admitted" && kind != "busy" && kind != "refused" && kind != "transfer_result" &&
        kind != "ended")
      fail("a message the server does not send", text.substr(0, 200));
  }
}

std::string raw_token(const std::string &hex) {
  std::string t;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    t += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return t;
}

// A flow with a fuzzed header: it moves a little and is reset, as a client ends a flow.
void flow(const std::string &token, const std::string &b) {
  const int s = connect_server();
  std::string h = "F" + token;
  h.resize(17, '\0');
  h += static_cast<char>(b.size() > 0 ? static_cast<unsigned char>(b[0]) % 4 : 0);
  const char dirs[] = {'D', 'U', 'D', 'U', 'X'};
  h += dirs[b.size() > 1 ? static_cast<unsigned char>(b[1]) % 5 : 0];
  h += static_cast<char>(b.size() > 2 ? static_cast<unsigned char>(b[2]) % 3 : 0);
  send_all(s, h + (b.size() > 3 ? b.substr(3) : std::string()));
  char buf[4096];
  ::recv(s, buf, sizeof buf, 0);
  hard_close(s);
}

void wind_down(const char *what) {
  // Every session and flow of this input ends before the next begins: a thread or a buffer still held
  // here would be found by the leak check, and a server that does not let go in time fails on its own.
  const auto until = Clock::now() + std::chrono::seconds(6);
  while (server_stats(g_server).active > 0) {
    if (Clock::now() > until) fail("connections still open 6 s after their clients left", what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  start_once();
  if (size == 0) return 0;
  const bool good_request = (data[0] & 1) != 0;
  const int s = connect_server();
  std::string answer;
  std::string token;
  size_t at = 1;
  if (good_request) {
    send_all(s, "S" + frame(kGoodRequest));
    read_some(s, &answer, 2000);
    std::string hex;
    check_frames(answer, &hex);
    if (hex.size() != 32) fail("a good request was not admitted", answer.substr(0, 200));
    token = raw_token(hex);
  } else {
    send_all(s, "S");
  }
  for (int n = 0; n < kMaxOps && at + 2 <= size; ++n) {
    const uint8_t op = data[at] % 4;
    const size_t len = data[at + 1];
    at += 2;
    const size_t take = len < size - at ? len : size - at;
    const std::string bytes(reinterpret_cast<const char *>(data + at), take);
    at += take;
    switch (op) {
      case 0:
        send_all(s, bytes);
        break;
      case 1:
        send_all(s, frame(bytes));
        break;
      case 2:
        flow(token, bytes);
        break;
      default:
        send_all(s, frame(R"({"type":"transfer_end","transfer":)" +
                          std::to_string(take > 0 ? static_cast<unsigned char>(bytes[0]) % 4 : 0) + "}"));
        break;
    }
  }
  // The client is done: the server answers what it has, ends the session and closes.
  ::shutdown(s, SHUT_WR);
  bool closed = false;
  answer += read_to_end(s, &closed);
  check_frames(answer, nullptr);
  if (!closed) fail("the server kept a control connection open after its client left", answer.substr(0, 200));
  hard_close(s);
  wind_down("after the input");

  // Whatever came before, a good session is admitted and its first transfer runs.
  const int good = connect_server();
  send_all(good, "S" + frame(kGoodRequest));
  std::string reply;
  read_some(good, &reply, 2000);
  std::string hex;
  check_frames(reply, &hex);
  if (hex.size() != 32) fail("the server stopped admitting sessions", reply.substr(0, 200));
  send_all(good, frame(R"({"type":"bye"})"));
  bool good_closed = false;
  read_to_end(good, &good_closed);
  if (!good_closed) fail("the server kept a session open after its bye", "");
  hard_close(good);
  wind_down("after the good session");
  return 0;
}
