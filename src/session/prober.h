// A session's latency prober: one thread that sends a probe (a fresh TCP connection carrying one ping)
// every 100 ms while a transfer runs, so that latency is measured under the transfer's load, and hands
// each probe to the session's own thread, which turns it into an event and a figure. At most one probe is
// in flight; one without a whole reply within 2 s counts as lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "address.h"
#include "latency.h"

// One probe as the prober took it: which transfer it measured (the session's transfer number, from 0) and
// the probe itself, its time counted from that transfer's start.
struct TakenProbe {
  int transfer = -1;
  LatencyProbe probe;
};

// Limits of a probe, shared with the idle baseline and the ping test.
constexpr int kProbeLimitMs = 2000;
constexpr int kProbeIntervalMs = 100;

// One probe now against the server: answered only when the reply is the probe's echo, as kestrum-server
// gives it. *not_ours is set when a reply came that was not the echo. false when *stop was raised first.
bool take_probe(const ServerAddress &server, const StopFlag *stop, LatencyProbe *out, bool *not_ours);

class Prober {
 public:
  Prober() = default;
  ~Prober() { stop(); }
  Prober(const Prober &) = delete;
  Prober &operator=(const Prober &) = delete;

  // Starts the thread; false when it cannot be had.
  bool start(const ServerAddress &server);
  // Probing begins for transfer number `transfer`, whose flows started at start_us (now_us()): the first
  // probe one interval later, so that it meets the transfer under way.
  void begin(int transfer, double start_us);
  // Probing ends; a probe in flight is let finish and counts for the transfer it was sent in.
  void end();
  // Waits, at most limit_ms, until no probe is in flight; true when none is.
  bool wait_quiet(int limit_ms);
  // The probes taken since the last call, in order.
  std::vector<TakenProbe> take();
  // Ends the thread; a probe in flight gives up within a few milliseconds and does not count. Safe to
  // call more than once, and when it never started.
  void stop();

 private:
  void loop();

  ServerAddress server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool quit_ = false;              // under mu_
  int transfer_ = -1;              // under mu_: -1 while no transfer is probed
  double start_us_ = 0;            // under mu_
  bool in_flight_ = false;         // under mu_
  std::vector<TakenProbe> taken_;  // under mu_
  StopFlag abandon_{false};        // raised by stop(): the probe in flight gives up
};
