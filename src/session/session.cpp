// The session interface: the exported functions, and the run of a session's stages on the thread that
// called kestrum_session_run. That thread owns everything a host sees (events, texts, the result); the
// flows and the prober work on threads of their own and hand their figures back to it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "address.h"
#include "control.h"
#include "flows.h"
#include "json_out.h"
#include "kestrum.h"
#include "latency.h"
#include "prober.h"
#include "session_options.h"
#include "timestamp.h"
#include "transport.h"

struct kestrum_session {
  std::string options;
  bool options_given = false;
  kestrum_event_callback on_event = nullptr;
  void *user_data = nullptr;
  std::atomic<bool> cancel{false};
  std::atomic<bool> running{false};
  std::string result = "{}";
  std::string error;
};

namespace {

constexpr int kApiVersion = 2;
constexpr int kResultVersion = 2;
constexpr int kConnectLimitMs = 3000;
constexpr int kPingReplyLimitMs = 2000;
constexpr int kIdleProbes = 10;  // the idle baseline: answered probes wanted
constexpr const char *kCancelled = "Cancelled by user";
constexpr const char *kClassic = "classic";
constexpr const char *kSession = "session";
// The server's count of a transfer and this end's may differ by what was on its way at the window's end;
// more than this says something went wrong, and the result says so.
constexpr double kServerCountTolerance = 0.01;

double mbps_of(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) * 8 / 1000000 / seconds : 0.0;
}

// The server's counts of one transfer's flows, as its transfer_result gave them.
class ServerCounts {
 public:
  ServerCounts() = default;
  ~ServerCounts() { yyjson_doc_free(doc_); }
  ServerCounts(const ServerCounts &) = delete;
  ServerCounts &operator=(const ServerCounts &) = delete;

  void read(const std::string &text) {
    yyjson_doc_free(doc_);
    doc_ = yyjson_read(text.data(), text.size(), 0);
  }
  bool known() const { return yyjson_is_arr(flows()); }
  // The server's entry for a flow, or nullptr.
  yyjson_val *flow(FlowDirection d, int index) const {
    yyjson_arr_iter it = yyjson_arr_iter_with(flows());
    yyjson_val *f = nullptr;
    while ((f = yyjson_arr_iter_next(&it)) != nullptr) {
      const char *dir = yyjson_get_str(yyjson_obj_get(f, "direction"));
      if (dir != nullptr && std::string(dir) == direction_name(d) &&
          yyjson_is_int(yyjson_obj_get(f, "flow")) && yyjson_get_int(yyjson_obj_get(f, "flow")) == index) {
        return f;
      }
    }
    return nullptr;
  }

 private:
  yyjson_val *flows() const {
    return doc_ != nullptr ? yyjson_obj_get(yyjson_doc_get_root(doc_), "flows") : nullptr;
  }
  yyjson_doc *doc_ = nullptr;
};

// What a run has to say when it stops early.
struct Stop {
  std::string message;
  const char *test = nullptr;  // the test that was running, if any
};

class Run {
 public:
  explicit Run(kestrum_session &s) : s_(s) {}

  // The whole run; false with stop_ set when it failed.
  bool go() {
    start_us_ = now_us();
    timestamp_ = rfc3339_utc(std::chrono::system_clock::now());
    result_.whole(result_.root(), "version", kResultVersion);
    result_.text(result_.root(), "timestamp", timestamp_);
    if (!parse_session_options(s_.options_given ? s_.options.c_str() : nullptr, &o_, &stop_.message))
      return false;
    std::string why;
    switch (resolve_server(o_.host, o_.port, o_.family, &s_.cancel, &server_, &why)) {
      case ResolveOutcome::ok:
        break;
      case ResolveOutcome::cancelled:
        return stopped(kCancelled);
      case ResolveOutcome::failed:
        return stopped(why);
    }
    add_settings();
    send_start();
    int transfer = 0;
    for (size_t i = 0; i < o_.tests.size(); ++i) {
      const TestKind kind = o_.tests[i];
      if (cancelled()) return stopped(kCancelled, test_name(kind));
      if (kind == TestKind::ping) {
        // A session's place is held while its transfers follow one another; a ping test between them
        // could outlast the server's wait for the next, so the measurement asked for so far ends here.
        end_session();
        if (!ping_test()) return false;
        continue;
      }
      if (o_.latency_under_load && !idle_done_ && !idle_baseline()) return false;
      if (!control_.is_open() && protocol_ != kClassic && !admit(i)) return false;
      if (protocol_ == kClassic && !verified_ && !hello(test_name(kind))) return false;
      if (!transfer_test(kind, transfer++)) return false;
    }
    end_session();
    return true;
  }

  // Writes the result into the session and sends the run's last event.
  void finish(bool ok) {
    prober_.stop();
    // A run that fails leaves its session at once; the server frees its place as the connection ends.
    control_.close();
    result_.text(result_.root(), "protocol", protocol_.empty() ? kClassic : protocol_);
    if (!server_software_.empty()) result_.text(result_.root(), "server_software", server_software_);
    if (!notes_.empty()) {
      yyjson_mut_val *notes = result_.array();
      for (const std::string &n : notes_) yyjson_mut_arr_add_strcpy(result_.doc(), notes, n.c_str());
      result_.value(result_.root(), "notes", notes);
    }
    if (!ok) {
      if (stop_.message.empty()) stop_.message = "the measurement failed";
      result_.text(result_.root(), "error", stop_.message);
      JsonOut ev;
      event(ev, "error");
      ev.text(ev.root(), "message", stop_.message);
      if (stop_.test != nullptr) ev.text(ev.root(), "test", stop_.test);
      emit(ev);
      s_.error = stop_.message;
    }
    s_.result = result_.write();
    if (ok) {
      JsonOut ev;
      event(ev, "result");
      ev.value(ev.root(), "result", ev.copy(result_.root()));
      emit(ev);
    }
  }

 private:
  bool cancelled() const { return s_.cancel.load(std::memory_order_relaxed); }

  bool stopped(std::string message, const char *test = nullptr) {
    stop_.message = std::move(message);
    stop_.test = test;
    return false;
  }

  double run_seconds() const { return (now_us() - start_us_) / 1e6; }

  void event(JsonOut &ev, const char *kind) {
    ev.text(ev.root(), "event", kind);
    ev.number(ev.root(), "time", run_seconds());
  }

  void emit(const JsonOut &ev) {
    if (s_.on_event == nullptr) return;
    const std::string text = ev.write();
    s_.on_event(text.c_str(), s_.user_data);
  }

  std::string not_ours(const std::string &why) const {
    return server_.text + " does not answer as a kestrum-server: " + why;
  }

  // The server is a kestrum-server: it echoes a ping probe. Needed only where nothing has shown it yet
  // (no ping test, no answered idle probe, no session admitted): a server without sessions takes any
  // transfer, whoever it is.
  bool hello(const char *test) {
    PingPeer peer;
    peer.addr = reinterpret_cast<const sockaddr *>(&server_.addr);
    peer.addr_len = server_.len;
    const PingSample sample = ping_sample(peer, {kConnectLimitMs, kPingReplyLimitMs}, &s_.cancel);
    return check_ping(sample, test);
  }

  // Whether a ping sample is a kestrum-server's answer; when not, stops the run with the reason.
  bool check_ping(const PingSample &sample, const char *test) {
    switch (sample.result) {
      case PingResult::ok:
        if (sample.echoed) {
          verified_ = true;
          return true;
        }
        return stopped(not_ours("its reply to a ping is not the probe's echo"), test);
      case PingResult::cancelled:
        return stopped(kCancelled, test);
      case PingResult::not_connected:
        if (sample.connect == ConnectResult::cancelled) return stopped(kCancelled, test);
        if (sample.connect == ConnectResult::timed_out) {
          return stopped(
              "Connect timeout after " + std::to_string(kConnectLimitMs) + " ms to " + server_.text, test);
        }
        return stopped("Connect failed to " + server_.text, test);
      case PingResult::send_failed:
        return stopped(not_ours("it took no ping"), test);
      case PingResult::no_reply:
        break;
    }
    return stopped(not_ours("no whole reply to a ping within " + std::to_string(kPingReplyLimitMs) +
                            " ms (it closed the connection or stayed silent)"),
                   test);
  }

  // What the run was asked for, as the result and the "start" event both give it (the event with the
  // ping count too).
  void put_settings(JsonOut &out, yyjson_mut_val *obj, bool with_ping_count) const {
    out.text(obj, "server", server_.text);
    out.text(obj, "host", o_.host);
    yyjson_mut_val *tests = out.array();
    for (const TestKind t : o_.tests) yyjson_mut_arr_add_strcpy(out.doc(), tests, test_name(t));
    out.value(obj, "tests", tests);
    out.number(obj, "seconds", o_.seconds);
    out.whole(obj, "flows", o_.flows);
    if (with_ping_count) out.whole(obj, "ping_count", o_.ping_count);
    out.boolean(obj, "latency_under_load", o_.latency_under_load);
    out.whole(obj, "window_bytes", o_.window_bytes);
  }

  void add_settings() { put_settings(result_, result_.root(), false); }

  void send_start() {
    JsonOut ev;
    event(ev, "start");
    ev.text(ev.root(), "timestamp", timestamp_);
    put_settings(ev, ev.root(), true);
    emit(ev);
  }

  void latency_event(const char *test, const LatencyProbe &p) {
    JsonOut ev;
    event(ev, "latency");
    ev.text(ev.root(), "test", test);
    if (p.answered) {
      ev.number(ev.root(), "ms", p.ms());
      ev.number(ev.root(), "connect_ms", p.connect_ms);
      ev.number(ev.root(), "reply_ms", p.reply_ms);
    } else {
      ev.boolean(ev.root(), "lost", true);
    }
    emit(ev);
  }

  // A test's part of the result is in place: its test_end event carries a copy.
  void test_end(const char *test, yyjson_mut_val *part) {
    JsonOut ev;
    event(ev, "test_end");
    ev.text(ev.root(), "test", test);
    ev.value(ev.root(), "result", ev.copy(part));
    emit(ev);
  }

  // --- the session protocol ---------------------------------------------------------------------------

  // Asks the server to admit the transfers from test `first` up to the next ping test as one measurement.
  // A server without sessions closes without a word: the run goes on with the classic protocol, within
  // that server's limits, and the result says so.
  bool admit(size_t first) {
    std::vector<RequestedTransfer> wanted;
    for (size_t i = first; i < o_.tests.size() && o_.tests[i] != TestKind::ping; ++i) {
      wanted.push_back({test_name(o_.tests[i]), o_.flows, o_.seconds});
    }
    const char *test = test_name(o_.tests[first]);
    AdmissionFacts facts;
    std::string why;
    const std::string request =
        session_request(wanted.data(), static_cast<int>(wanted.size()), o_.window_bytes);
    switch (control_.open(server_, request, &s_.cancel, &facts, &why)) {
      case Admission::admitted:
        protocol_ = kSession;
        verified_ = true;
        std::copy(facts.token, facts.token + 16, token_);
        session_transfer_ = 0;
        server_software_ = facts.server;
        return true;
      case Admission::classic:
        protocol_ = kClassic;
        notes_.push_back(
            "the server does not speak the session protocol (an older kestrum-server): measured "
            "with the classic one, within that server's limits and without its counts");
        return true;
      case Admission::busy: {
        char retry[48];
        std::snprintf(retry, sizeof retry, "%.1f", facts.retry_after);
        yyjson_mut_val *busy = result_.object();
        result_.text(busy, "reason", facts.busy_reason);
        result_.number(busy, "retry_after", facts.retry_after);
        result_.value(result_.root(), "busy", busy);
        return stopped(server_.text + " is busy (" + (why.empty() ? facts.busy_reason : why) +
                           "); try again in " + retry + " s",
                       test);
      }
      case Admission::refused:
        return stopped(server_.text + " refused the measurement: " + why, test);
      case Admission::foreign:
      case Admission::silent:
        return stopped(not_ours(why), test);
      case Admission::no_connection:
        return stopped(why, test);
      case Admission::cancelled:
        break;
    }
    return stopped(kCancelled, test);
  }

  // Ends the measurement the server admitted, if one is open: its place is free for another.
  void end_session() { control_.bye(); }

  // --- ping ----------------------------------------------------------------------------------------------

  bool ping_test() {
    PingPeer peer;
    peer.addr = reinterpret_cast<const sockaddr *>(&server_.addr);
    peer.addr_len = server_.len;
    std::vector<double> rtts;
    for (int k = 0; k < o_.ping_count; ++k) {
      if (cancelled()) return stopped(kCancelled, "ping");
      const PingSample sample = ping_sample(peer, {kConnectLimitMs, kPingReplyLimitMs}, &s_.cancel);
      if (!check_ping(sample, "ping")) return false;
      LatencyProbe p;
      p.t_s = run_seconds();
      p.answered = true;
      p.connect_ms = sample.connect_us / 1000;
      p.reply_ms = sample.reply_us / 1000;
      rtts.push_back(p.ms());
      latency_event("ping", p);
    }
    double sum = 0;
    double jitter = 0;
    double lo = rtts.front();
    double hi = rtts.front();
    for (size_t i = 0; i < rtts.size(); ++i) {
      sum += rtts[i];
      lo = std::min(lo, rtts[i]);
      hi = std::max(hi, rtts[i]);
      if (i > 0) jitter += std::fabs(rtts[i] - rtts[i - 1]);
    }
    yyjson_mut_val *part = result_.object();
    result_.number(part, "ms", sum / static_cast<double>(rtts.size()));
    result_.number(part, "jitter_ms", rtts.size() > 1 ? jitter / static_cast<double>(rtts.size() - 1) : 0.0);
    result_.number(part, "min_ms", lo);
    result_.number(part, "max_ms", hi);
    std::vector<LatencyProbe> as_probes;
    for (const double ms : rtts) {
      LatencyProbe p;
      p.answered = true;
      p.connect_ms = ms;
      as_probes.push_back(p);
    }
    result_.number(part, "median_ms", summarize_latency(as_probes).median_ms);
    result_.whole(part, "samples", static_cast<int64_t>(rtts.size()));
    result_.value(result_.root(), "ping", part);
    test_end("ping", part);
    return true;
  }

  // --- latency ---------------------------------------------------------------------------------------------

  void add_summary(yyjson_mut_val *obj, const LatencySummary &l) {
    const bool any = l.samples > 0;
    auto figure = [&](const char *key, double v) {
      if (any) {
        result_.number(obj, key, v);
      } else {
        result_.null(obj, key);
      }
    };
    figure("median_ms", l.median_ms);
    figure("p90_ms", l.p90_ms);
    figure("jitter_ms", l.jitter_ms);
    result_.whole(obj, "samples", l.samples);
    result_.whole(obj, "lost", l.lost);
    figure("connect_ms", l.connect_ms);
    figure("reply_ms", l.reply_ms);
  }

  // Probes as under load, before the first transfer, until kIdleProbes are answered: at most ten a
  // second, giving up after twice as many or three lost in a row (a server that stops answering will
  // fail the transfer anyway).
  bool idle_baseline() {
    idle_done_ = true;
    std::vector<LatencyProbe> probes;
    const double begin = now_us();
    double next = begin;
    int answered = 0;
    int lost_in_a_row = 0;
    for (int sent = 0; answered < kIdleProbes && sent < 2 * kIdleProbes && lost_in_a_row < 3; ++sent) {
      while (now_us() < next) {
        if (cancelled()) return stopped(kCancelled, "idle");
        sleep_ms(static_cast<int>(std::min(5.0, (next - now_us()) / 1000 + 1)));
      }
      next = now_us() + kProbeIntervalMs * 1000.0;
      LatencyProbe p;
      p.t_s = (now_us() - begin) / 1e6;
      bool foreign = false;
      if (!take_probe(server_, &s_.cancel, &p, &foreign)) return stopped(kCancelled, "idle");
      if (foreign) return stopped(not_ours("its reply to a ping is not the probe's echo"), "idle");
      probes.push_back(p);
      latency_event("idle", p);
      if (p.answered) {
        verified_ = true;
        ++answered;
        lost_in_a_row = 0;
      } else {
        ++lost_in_a_row;
      }
    }
    idle_ = summarize_latency(probes);
    yyjson_mut_val *part = result_.object();
    add_summary(part, idle_);
    result_.value(result_.root(), "idle_latency", part);
    test_end("idle", part);
    return true;
  }

  // --- transfers -------------------------------------------------------------------------------------------

  // One progress event: the counts of every flow at the tick, against the tick before.
  void progress_event(const char *test, TestKind kind, const TransferTick &tick, const TransferTick &before,
                      const std::vector<FlowResult> &layout, bool closing = false) {
    JsonOut ev;
    event(ev, "progress");
    yyjson_mut_val *e = ev.root();
    ev.text(e, "test", test);
    ev.number(e, "elapsed", tick.elapsed_s);
    const double pct = o_.seconds > 0 ? tick.elapsed_s / o_.seconds * 100 : 100;
    ev.whole(e, "percent", closing ? 100 : static_cast<int64_t>(std::min(100.0, std::max(0.0, pct))));
    const double span = tick.elapsed_s - before.elapsed_s;
    auto direction = [&](yyjson_mut_val *obj, int dir) {
      uint64_t total = 0;
      uint64_t total_before = 0;
      yyjson_mut_val *flows = ev.array();
      for (size_t i = 0; i < layout.size(); ++i) {
        if (dir >= 0 && static_cast<int>(layout[i].direction) != dir) continue;
        const uint64_t now = tick.flow_bytes[i];
        const uint64_t then = i < before.flow_bytes.size() ? before.flow_bytes[i] : 0;
        total += now;
        total_before += then;
        if (dir < 0 && kind == TestKind::bidirectional) continue;
        yyjson_mut_val *f = yyjson_mut_arr_add_obj(ev.doc(), flows);
        ev.whole(f, "bytes", static_cast<int64_t>(now));
        ev.number(f, "mbps", mbps_of(now, tick.elapsed_s));
        ev.number(f, "interval_mbps", mbps_of(now >= then ? now - then : 0, span));
      }
      ev.number(obj, "mbps", mbps_of(total, tick.elapsed_s));
      ev.number(obj, "interval_mbps", mbps_of(total >= total_before ? total - total_before : 0, span));
      ev.whole(obj, "bytes", static_cast<int64_t>(total));
      if (dir >= 0 || kind != TestKind::bidirectional) ev.value(obj, "flows", flows);
    };
    if (kind == TestKind::bidirectional) {
      direction(e, -1);
      yyjson_mut_val *d = ev.object();
      direction(d, static_cast<int>(FlowDirection::download));
      ev.value(e, "download", d);
      yyjson_mut_val *u = ev.object();
      direction(u, static_cast<int>(FlowDirection::upload));
      ev.value(e, "upload", u);
    } else {
      direction(e, -1);
    }
    emit(ev);
  }

  // One flow of the result: this end's count and figures, the server's when it gave them, and what held
  // the flow back as its sender saw it.
  yyjson_mut_val *flow_part(const FlowResult &f, double window_s, yyjson_val *server) {
    yyjson_mut_val *obj = result_.object();
    result_.whole(obj, "bytes", static_cast<int64_t>(f.bytes));
    result_.number(obj, "mbps", mbps_of(f.bytes, window_s));
    result_.number(obj, "seconds", f.seconds);
    result_.boolean(obj, "ended_early", f.end == FlowEnd::server_closed);
    const TcpFigures &t = f.tcp;
    const bool sender = f.direction == FlowDirection::upload;
    yyjson_mut_val *tcp = result_.object();
    if (t.known) {
      // A flow this end receives sends nothing but its first bytes: its own round trip is the receiving
      // end's estimate from the data it takes.
      const uint64_t rtt = sender ? t.rtt_us : t.receive_rtt_us;
      if (rtt > 0) result_.number(tcp, "rtt_ms", static_cast<double>(rtt) / 1000);
      if (t.min_rtt_us > 0) result_.number(tcp, "min_rtt_ms", static_cast<double>(t.min_rtt_us) / 1000);
      result_.whole(tcp, "retransmits", static_cast<int64_t>(t.retransmitted_segments));
      if (sender) {
        if (t.has_delivery_rate) {
          result_.number(tcp, "delivery_mbps", static_cast<double>(t.delivery_rate) * 8 / 1000000);
        }
        if (t.has_limits) {
          result_.number(tcp, "busy_ms", static_cast<double>(t.busy_us) / 1000);
          result_.number(tcp, "receive_window_limited_ms",
                         static_cast<double>(t.receive_window_limited_us) / 1000);
          result_.number(tcp, "send_buffer_limited_ms", static_cast<double>(t.send_buffer_limited_us) / 1000);
          result_.text(
              tcp, "limited_by",
              limited_by(static_cast<double>(t.busy_us), static_cast<double>(t.receive_window_limited_us),
                         static_cast<double>(t.send_buffer_limited_us)));
        }
      } else {
        result_.whole(tcp, "bytes_received", static_cast<int64_t>(t.bytes_received));
      }
    }
    result_.value(obj, "tcp", tcp);
    yyjson_val *server_tcp = yyjson_obj_get(server, "tcp");
    if (server != nullptr) {
      yyjson_mut_val *sv = result_.object();
      result_.whole(sv, "bytes", yyjson_get_sint(yyjson_obj_get(server, "bytes")));
      result_.number(sv, "seconds", yyjson_get_num(yyjson_obj_get(server, "seconds")));
      const char *end = yyjson_get_str(yyjson_obj_get(server, "end"));
      if (end != nullptr) result_.text(sv, "end", end);
      if (yyjson_is_obj(server_tcp)) result_.value(sv, "tcp", yyjson_val_mut_copy(result_.doc(), server_tcp));
      result_.value(obj, "server", sv);
    }
    const char *held = sender_limited_by(f, window_s, server_tcp);
    if (held != nullptr) {
      result_.text(obj, "limited_by", held);
    } else {
      result_.null(obj, "limited_by");
    }
    return obj;
  }

  // What held a sending flow back for most of its busy time: the peer's receive window, the sender's
  // send buffer, or neither (the network: the congestion window).
  static const char *limited_by(double busy, double receive_window, double send_buffer) {
    if (busy > 0 && receive_window * 2 > busy) return "receive window";
    if (busy > 0 && send_buffer * 2 > busy) return "send buffer";
    return "network";
  }

  // The flow's limit as its sender saw it: this end's figures for an upload, the server's for a download.
  // A window fixed by window_bytes comes first: a flow that moves within 10% of one window per round trip
  // is the window's, whatever the sender's clocks say (Linux counts a sender held by a fixed window as
  // busy as often as not). nullptr when nothing tells.
  const char *sender_limited_by(const FlowResult &f, double window_s, yyjson_val *server_tcp) const {
    const bool upload = f.direction == FlowDirection::upload;
    double rtt_ms = 0;
    if (upload) {
      rtt_ms = static_cast<double>(f.tcp.min_rtt_us > 0 ? f.tcp.min_rtt_us : f.tcp.rtt_us) / 1000;
    } else if (yyjson_is_num(yyjson_obj_get(server_tcp, "min_rtt_ms"))) {
      rtt_ms = yyjson_get_num(yyjson_obj_get(server_tcp, "min_rtt_ms"));
    } else {
      rtt_ms = static_cast<double>(f.tcp.min_rtt_us) / 1000;
    }
    const bool window_known = o_.window_bytes > 0 && rtt_ms > 0 && window_s > 0;
    if (window_known) {
      const double window_rate = static_cast<double>(o_.window_bytes) / (rtt_ms / 1000);  // bytes a second
      if (static_cast<double>(f.bytes) / window_s >= 0.9 * window_rate) return "receive window";
    }
    if (upload && f.tcp.known && f.tcp.has_limits) {
      return limited_by(static_cast<double>(f.tcp.busy_us),
                        static_cast<double>(f.tcp.receive_window_limited_us),
                        static_cast<double>(f.tcp.send_buffer_limited_us));
    }
    yyjson_val *busy = yyjson_obj_get(server_tcp, "busy_ms");
    if (!upload && yyjson_is_num(busy)) {
      return limited_by(yyjson_get_num(busy),
                        yyjson_get_num(yyjson_obj_get(server_tcp, "receive_window_limited_ms")),
                        yyjson_get_num(yyjson_obj_get(server_tcp, "send_buffer_limited_ms")));
    }
    return window_known ? "network" : nullptr;
  }

  // The figures of one direction of a transfer (dir -1: every flow of a one-way transfer) into obj:
  // "mbps", "bytes", "flows", what limited most of its bytes, and the server's count against this end's.
  void add_direction(yyjson_mut_val *obj, const TransferResult &r, int dir, const ServerCounts &counts,
                     const char *test) {
    uint64_t total = 0;
    uint64_t server_total = 0;
    bool server_known = counts.known();
    uint64_t by_limit[3] = {0, 0, 0};  // receive window, send buffer, network
    bool any_limit = false;
    yyjson_mut_val *flows = result_.array();
    for (const FlowResult &f : r.flows) {
      if (dir >= 0 && static_cast<int>(f.direction) != dir) continue;
      total += f.bytes;
      yyjson_val *server = counts.flow(f.direction, f.index);
      if (server == nullptr) {
        server_known = false;
      } else {
        server_total += static_cast<uint64_t>(yyjson_get_sint(yyjson_obj_get(server, "bytes")));
      }
      yyjson_mut_val *part = flow_part(f, r.seconds, server);
      yyjson_mut_arr_append(flows, part);
      const char *held = yyjson_mut_get_str(yyjson_mut_obj_get(part, "limited_by"));
      if (held != nullptr) {
        any_limit = true;
        by_limit[std::string(held) == "receive window" ? 0
                 : std::string(held) == "send buffer"  ? 1
                                                       : 2] += f.bytes;
      }
    }
    if (dir >= 0) {
      result_.number(obj, "mbps", mbps_of(total, r.seconds));
      result_.whole(obj, "bytes", static_cast<int64_t>(total));
    }
    result_.value(obj, "flows", flows);
    if (any_limit) {
      const char *names[3] = {"receive window", "send buffer", "network"};
      int most = 2;
      for (int i = 0; i < 3; ++i) {
        if (by_limit[i] > by_limit[most]) most = i;
      }
      result_.text(obj, "limited_by", names[most]);
    } else {
      result_.null(obj, "limited_by");
    }
    if (server_known && total > 0) {
      const double difference = static_cast<double>(server_total) / static_cast<double>(total) - 1;
      result_.whole(obj, "server_bytes", static_cast<int64_t>(server_total));
      result_.number(obj, "server_difference", difference);
      if (std::fabs(difference) > kServerCountTolerance) {
        char note[160];
        const char *which = dir < 0                                            ? ""
                            : dir == static_cast<int>(FlowDirection::download) ? "'s download"
                                                                               : "'s upload";
        std::snprintf(note, sizeof note, "the server counted %+.1f%% against this end for the %s%s",
                      difference * 100, test, which);
        notes_.push_back(note);
      }
    }
  }

  bool transfer_test(TestKind kind, int number) {
    const char *test = test_name(kind);
    if (o_.latency_under_load && !prober_started_) {
      if (!prober_.start(server_)) return stopped("Out of resources: cannot start the latency prober", test);
      prober_started_ = true;
    }
    TransferPlan plan;
    plan.kind = kind;
    plan.flows = o_.flows;
    plan.seconds = o_.seconds;
    plan.window_bytes = o_.window_bytes;
    const bool admitted = protocol_ == kSession && control_.is_open();
    const int in_session = session_transfer_++;
    if (admitted) {
      plan.opening.session = true;
      std::copy(token_, token_ + 16, plan.opening.token);
      plan.opening.transfer = in_session;
    }
    std::vector<LatencyProbe> probes;
    auto drain = [&] {
      for (const TakenProbe &t : prober_.take()) {
        if (t.transfer != number) continue;
        probes.push_back(t.probe);
        latency_event(test, t.probe);
      }
    };
    TransferTick before;   // the last tick reported
    TransferTick earlier;  // the one before it
    std::vector<FlowResult> layout;
    for (int pass = 0; pass < 2; ++pass) {
      const bool want = pass == 0 ? kind != TestKind::upload : kind != TestKind::download;
      for (int i = 0; want && i < o_.flows; ++i) {
        FlowResult f;
        f.direction = pass == 0 ? FlowDirection::download : FlowDirection::upload;
        f.index = i;
        layout.push_back(f);
      }
    }
    TransferHooks hooks;
    hooks.cancel = &s_.cancel;
    hooks.started = [&](double start_us) {
      if (o_.latency_under_load) prober_.begin(number, start_us);
    };
    hooks.ticked = [&](const TransferTick &tick) {
      progress_event(test, kind, tick, before, layout);
      earlier = before;
      before = tick;
    };
    hooks.between = drain;
    const TransferResult r = run_transfer(server_, plan, hooks);
    prober_.end();
    // A probe sent while the flows ran counts for them; its answer may come a moment later.
    while (o_.latency_under_load && !prober_.wait_quiet(kLookSliceMs)) {
      if (cancelled()) return stopped(kCancelled, test);
    }
    drain();
    if (r.outcome == TransferResult::Outcome::cancelled) return stopped(kCancelled, test);
    if (r.outcome == TransferResult::Outcome::failed) return stopped(r.error, test);
    // The closing progress event: the counts at the end of the window, the transfer done.
    // Its interval reaches back to the tick before the last when the last came a moment before the end:
    // a rate over a few microseconds says nothing.
    if (!r.ticks.empty()) {
      const TransferTick &closing = r.ticks.back();
      const bool too_short = closing.elapsed_s - before.elapsed_s < kProbeIntervalMs / 2000.0;
      progress_event(test, kind, closing, too_short ? earlier : before, layout, true);
    }

    uint64_t total = 0;
    bool early = false;
    for (const FlowResult &f : r.flows) {
      total += f.bytes;
      early = early || f.end == FlowEnd::server_closed;
      if (f.peer_sent) return stopped(not_ours("it sent data back on an upload"), test);
    }
    if (total == 0) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%.3g", r.seconds);
      return stopped(not_ours(std::string("the ") + test + " moved no data in " + secs + " s"), test);
    }

    // The server's own count of every flow, and its TCP figures: a download's sender is the server.
    ServerCounts counts;
    if (admitted) {
      std::string text;
      std::string why;
      bool was_cancelled = false;
      if (control_.end_transfer(in_session, &s_.cancel, &text, &why, &was_cancelled)) {
        counts.read(text);
      } else if (was_cancelled) {
        return stopped(kCancelled, test);
      } else {
        // The figures are this end's and stand; what follows asks the server for a new session.
        notes_.push_back(std::string("no server count of the ") + test + ": " + why);
        control_.close();
      }
    }

    yyjson_mut_val *part = result_.object();
    result_.number(part, "mbps", mbps_of(total, r.seconds));
    result_.whole(part, "bytes", static_cast<int64_t>(total));
    result_.number(part, "seconds", r.seconds);
    result_.number(part, "planned_seconds", o_.seconds);
    result_.boolean(part, "ended_early", early);
    if (kind == TestKind::bidirectional) {
      yyjson_mut_val *d = result_.object();
      add_direction(d, r, static_cast<int>(FlowDirection::download), counts, test);
      result_.value(part, "download", d);
      yyjson_mut_val *u = result_.object();
      add_direction(u, r, static_cast<int>(FlowDirection::upload), counts, test);
      result_.value(part, "upload", u);
    } else {
      add_direction(part, r, -1, counts, test);
    }
    if (o_.latency_under_load) add_loaded(part, r, probes);
    result_.value(result_.root(), test, part);
    test_end(test, part);
    return true;
  }

  // Latency under the transfer's load, from its probes in its working conditions, against idle; and its
  // responsiveness from every probe it had.
  void add_loaded(yyjson_mut_val *part, const TransferResult &r, const std::vector<LatencyProbe> &probes) {
    std::vector<CountPoint> counts;
    for (const TransferTick &t : r.ticks) {
      uint64_t sum = 0;
      for (const uint64_t b : t.flow_bytes) sum += b;
      counts.push_back({t.elapsed_s, sum});
    }
    const WorkingWindow w = working_window(counts, r.seconds);
    const LatencySummary loaded = summarize_latency_over_time(probes_from(probes, w.from_s), r.seconds);
    yyjson_mut_val *l = result_.object();
    add_summary(l, loaded);
    if (idle_.samples > 0 && loaded.samples > 0) {
      const double increase = loaded.reply_ms - idle_.reply_ms;
      result_.number(l, "increase_ms", increase);
      result_.text(l, "grade", bloat_grade(increase));
    } else {
      result_.null(l, "increase_ms");
      result_.null(l, "grade");
    }
    result_.number(l, "from_s", w.from_s);
    result_.boolean(l, "steady", w.steady);
    result_.whole(l, "probes", static_cast<int64_t>(probes.size()));
    result_.value(part, "loaded_latency", l);

    const Responsiveness rr =
        compute_responsiveness(probes, bytes_in_each_second(counts, r.seconds), r.seconds);
    yyjson_mut_val *x = result_.object();
    if (rr.known) {
      result_.whole(x, "rpm", static_cast<int64_t>(std::llround(rr.rpm)));
    } else {
      result_.null(x, "rpm");
    }
    result_.text(x, "confidence", confidence_name(rr.confidence));
    result_.text(x, "basis", kResponsivenessBasis);
    if (rr.known) {
      result_.number(x, "connect_ms", rr.connect_tm_ms);
      result_.number(x, "reply_ms", rr.reply_tm_ms);
    } else {
      result_.null(x, "connect_ms");
      result_.null(x, "reply_ms");
    }
    result_.whole(x, "probes", rr.probes);
    result_.value(part, "responsiveness", x);
  }

  static constexpr int kLookSliceMs = 10;

  kestrum_session &s_;
  SessionOptions o_;
  ServerAddress server_;
  double start_us_ = 0;
  std::string timestamp_;
  std::string protocol_;   // kSession once a session was admitted, kClassic once the server had none
  bool verified_ = false;  // something of the server's has shown it is a kestrum-server
  ControlConnection control_;
  unsigned char token_[16] = {};
  int session_transfer_ = 0;  // the next transfer's index in the admitted request
  std::vector<std::string> notes_;
  std::string server_software_;  // what an admitting server calls itself
  JsonOut result_;
  Stop stop_;
  bool idle_done_ = false;
  LatencySummary idle_;
  Prober prober_;
  bool prober_started_ = false;
};

}  // namespace

int kestrum_api_version(void) { return kApiVersion; }

kestrum_session *kestrum_session_new(const char *options_json, kestrum_event_callback on_event,
                                     void *user_data) {
  try {
    std::unique_ptr<kestrum_session> s(new kestrum_session());
    if (options_json != nullptr) {
      s->options = options_json;
      s->options_given = true;
    }
    s->on_event = on_event;
    s->user_data = user_data;
    return s.release();
  } catch (...) {
    return nullptr;
  }
}

int kestrum_session_run(kestrum_session *session) {
  if (session == nullptr) return -1;
  if (session->running.exchange(true)) return -1;
  bool ok = false;
  const bool net = net_startup() == 0;
  try {
    session->error.clear();
    session->result = "{}";
    Run run(*session);
    if (!net) {
      // Only Windows has a socket layer to start.
      session->error = "Cannot start the socket layer (WSAStartup failed)";
    } else {
      ok = run.go();
      run.finish(ok);
    }
  } catch (...) {
    // Memory ran out somewhere in the run; every thread it started has been joined on the way out.
    session->error = "Out of resources: memory ran out";
    session->result = "{}";
    ok = false;
  }
  if (net) net_shutdown();
  session->cancel.store(false);
  session->running.store(false);
  return ok ? 0 : -1;
}

void kestrum_session_cancel(kestrum_session *session) {
  if (session != nullptr) session->cancel.store(true, std::memory_order_relaxed);
}

const char *kestrum_session_result_json(const kestrum_session *session) {
  return session != nullptr ? session->result.c_str() : "{}";
}

const char *kestrum_session_error(const kestrum_session *session) {
  return session != nullptr ? session->error.c_str() : "";
}

void kestrum_session_free(kestrum_session *session) { delete session; }
