#include "session_client.h"

#include <sys/ioctl.h>
#include <yyjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// What a flow's socket waits for at most in one call while it moves bytes, so that pacing and the end of
// the transfer are kept to within this.
constexpr int kFlowCallMs = 50;
// How long an exact download waits for its window to fill and stay still, and an upload for its
// acknowledgements.
constexpr int kSettleMs = 3000;
// A download's count has stood still this long: the window is full and every acknowledgement has gone
// out (a delayed one leaves within 200 ms).
constexpr int kStillMs = 400;

unsigned long long unread_bytes(sock_t s) {
  int n = 0;
  return ::ioctl(s, FIONREAD, &n) == 0 && n > 0 ? static_cast<unsigned long long>(n) : 0;
}

void run_flow(ClientFlow *f, const std::string &host, int port, const std::string &from,
              const std::string &header, double seconds, Pace pace) {
  Client c = dial(host, port, from);
  if (!c.ok()) return;
  sock_set_recv_timeout(c.get(), kFlowCallMs);
  sock_set_send_timeout(c.get(), kFlowCallMs);
  std::vector<unsigned char> buf(256 * 1024, 0x5a);
  const bool download = f->direction == 'D';
  std::string first = header;
  if (!download) {
    // Payload with the header, in one send: the server counts it as the flow's.
    first.append(1000, 'u');
  }
  if (!c.send_all(first.data(), static_cast<int>(first.size()))) return;
  f->opened = true;
  if (!download) f->bytes = 1000;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    size_t want = buf.size();
    if (pace.bytes_per_second > 0) {
      const double due = pace.bytes_per_second * seconds_since(start);
      want = static_cast<size_t>(
          std::min<double>(buf.size(), std::max(0.0, due - static_cast<double>(f->bytes))));
      if (want == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
    }
    const int n = download ? sock_recv_discard(c.get(), buf.data(), static_cast<int>(want))
                           : sock_send(c.get(), buf.data(), static_cast<int>(want));
    if (n > 0) {
      f->bytes += static_cast<unsigned long long>(n);
    } else if (n == 0 || !err_is_retryable(sock_error())) {
      f->cut = true;
      return;
    }
  }
  if (download && pace.exact) {
    // Read no more; once nothing more arrives, what sits unread is what the client took beyond its reads.
    unsigned long long last = unread_bytes(c.get());
    auto still_since = Clock::now();
    const auto until = Clock::now() + std::chrono::milliseconds(kSettleMs);
    while (Clock::now() < until && seconds_since(still_since) * 1000 < kStillMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const unsigned long long now = unread_bytes(c.get());
      if (now != last) still_since = Clock::now();
      last = now;
    }
    f->bytes += last;
  }
  if (!download) {
    // Everything sent is the server's before the reset: the reset would otherwise drop what is queued.
    const auto until = Clock::now() + std::chrono::milliseconds(kSettleMs);
    uint64_t acked = 0;
    while (Clock::now() < until && sock_acked(c.get(), f->bytes, &acked) && acked < f->bytes)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  c.reset();
}

struct DocFree {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};

}  // namespace

std::string request_json(const std::vector<TransferPlan> &transfers, long long window_bytes) {
  std::string t;
  for (const TransferPlan &p : transfers) {
    if (!t.empty()) t += ",";
    t += "{\"direction\":" + quoted(p.direction) + ",\"flows\":" + std::to_string(p.flows) +
         ",\"seconds\":" + std::to_string(p.seconds) + "}";
  }
  return "{\"type\":\"request\",\"protocol\":1,\"client\":\"kestrum server tests\",\"transfers\":[" + t +
         "],\"window_bytes\":" + std::to_string(window_bytes) + "}";
}

std::string frame(const std::string &text) {
  const auto n = static_cast<uint32_t>(text.size());
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift & 0xff);
  return out + text;
}

std::string flow_header(const std::string &token, int transfer, char direction, int flow) {
  std::string h = "F" + token;
  h.resize(17, '\0');
  h += static_cast<char>(transfer);
  h += direction;
  h += static_cast<char>(flow);
  return h;
}

std::string Message::text(const std::string &name) const {
  const auto it = texts.find(name);
  return it == texts.end() ? std::string() : it->second;
}

double Message::number(const std::string &name) const {
  const auto it = numbers.find(name);
  return it == numbers.end() ? -1 : it->second;
}

bool Control::open(const std::string &host, int port, const std::string &from, const std::string &after) {
  c_ = dial(host, port, from);
  return c_.ok() && send("S" + after);
}

Message Control::read(int within_ms) {
  Message m;
  sock_set_recv_timeout(c_.get(), within_ms);
  unsigned char length[4];
  const bool have_length = c_.recv_exact(length, 4);
  sock_set_recv_timeout(c_.get(), kClientWaitMs);
  if (!have_length) return m;
  const uint32_t n = static_cast<uint32_t>(length[0]) << 24 | static_cast<uint32_t>(length[1]) << 16 |
                     static_cast<uint32_t>(length[2]) << 8 | length[3];
  if (n == 0 || n > 65536) return m;
  m.raw.resize(n);
  if (!c_.recv_exact(&m.raw[0], static_cast<int>(n))) return m;
  std::unique_ptr<yyjson_doc, DocFree> doc(yyjson_read(m.raw.data(), m.raw.size(), 0));
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root)) return m;
  size_t i = 0, max = 0;
  yyjson_val *key = nullptr, *value = nullptr;
  yyjson_obj_foreach(root, i, max, key, value) {
    if (yyjson_is_str(value)) m.texts[yyjson_get_str(key)] = yyjson_get_str(value);
    if (yyjson_is_num(value)) m.numbers[yyjson_get_str(key)] = yyjson_get_num(value);
  }
  m.type = m.text("type");
  m.ok = !m.type.empty();
  return m;
}

std::vector<ServerFlow> flows_of(const Message &result) {
  std::vector<ServerFlow> out;
  std::unique_ptr<yyjson_doc, DocFree> doc(yyjson_read(result.raw.data(), result.raw.size(), 0));
  yyjson_val *flows = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "flows") : nullptr;
  size_t i = 0, max = 0;
  yyjson_val *f = nullptr;
  yyjson_arr_foreach(flows, i, max, f) {
    ServerFlow s;
    s.direction =
        yyjson_get_str(yyjson_obj_get(f, "direction")) ? yyjson_get_str(yyjson_obj_get(f, "direction")) : "";
    s.end = yyjson_get_str(yyjson_obj_get(f, "end")) ? yyjson_get_str(yyjson_obj_get(f, "end")) : "";
    s.flow = static_cast<int>(yyjson_get_uint(yyjson_obj_get(f, "flow")));
    s.bytes = yyjson_get_uint(yyjson_obj_get(f, "bytes"));
    s.seconds = yyjson_get_num(yyjson_obj_get(f, "seconds"));
    yyjson_val *tcp = yyjson_obj_get(f, "tcp");
    s.has_tcp = yyjson_is_obj(tcp);
    size_t k = 0, kmax = 0;
    yyjson_val *key = nullptr, *value = nullptr;
    yyjson_obj_foreach(tcp, k, kmax, key, value) s.tcp[yyjson_get_str(key)] = yyjson_get_num(value);
    out.push_back(s);
  }
  return out;
}

Message request_session(Control &c, const std::string &host, int port, const std::string &from,
                        const std::vector<TransferPlan> &transfers, std::string *token,
                        long long window_bytes) {
  if (!c.open(host, port, from, frame(request_json(transfers, window_bytes)))) return Message{};
  const Message m = c.read();
  if (token != nullptr && m.type == "admitted") {
    const std::string hex = m.text("token");
    token->clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      *token += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return m;
}

TransferOutcome run_transfer(Control &c, const std::string &host, int port, const std::string &from,
                             const std::string &token, int index, const TransferPlan &plan, Pace pace) {
  TransferOutcome out;
  for (const char d : {'D', 'U'}) {
    const bool wanted = plan.direction == "bidirectional" || (d == 'D') == (plan.direction == "download");
    if (!wanted) continue;
    for (int i = 0; i < plan.flows; ++i) {
      ClientFlow f;
      f.direction = d;
      f.flow = i;
      out.flows.push_back(f);
    }
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (ClientFlow &f : out.flows) {
    threads.emplace_back(run_flow, &f, host, port, from, flow_header(token, index, f.direction, f.flow),
                         plan.seconds, pace);
  }
  for (std::thread &t : threads) t.join();
  if (c.send_message("{\"type\":\"transfer_end\",\"transfer\":" + std::to_string(index) + "}"))
    out.result = c.read(6000);  // the server's wait for its flows is bounded by 3.5 s
  out.server = flows_of(out.result);
  out.seconds = seconds_since(start);
  return out;
}

const ServerFlow *server_flow(const TransferOutcome &t, const std::string &direction, int flow) {
  for (const ServerFlow &s : t.server) {
    if (s.direction == direction && s.flow == flow) return &s;
  }
  return nullptr;
}
