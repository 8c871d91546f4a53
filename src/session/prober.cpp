#include "prober.h"

#include <chrono>
#include <system_error>

bool take_probe(const ServerAddress &server, const StopFlag *stop, LatencyProbe *out, bool *not_ours) {
  PingPeer peer;
  peer.addr = reinterpret_cast<const sockaddr *>(&server.addr);
  peer.addr_len = server.len;
  const PingSample s = ping_sample(peer, {kProbeLimitMs, kProbeLimitMs, kProbeLimitMs}, stop);
  if (s.result == PingResult::cancelled) return false;
  LatencyProbe p = *out;
  p.answered = s.result == PingResult::ok && s.echoed;
  if (s.result == PingResult::ok && !s.echoed && not_ours != nullptr) *not_ours = true;
  if (p.answered) {
    p.connect_ms = s.connect_us / 1000;
    p.reply_ms = s.reply_us / 1000;
  }
  *out = p;
  return true;
}

bool Prober::start(const ServerAddress &server) {
  server_ = server;
  quit_ = false;
  transfer_ = -1;
  abandon_.store(false);
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

void Prober::begin(int transfer, double start_us) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    transfer_ = transfer;
    start_us_ = start_us;
  }
  wake_.notify_all();
}

void Prober::end() {
  std::lock_guard<std::mutex> lock(mu_);
  transfer_ = -1;
}

bool Prober::wait_quiet(int limit_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return wake_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return !in_flight_; });
}

std::vector<TakenProbe> Prober::take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<TakenProbe> out;
  out.swap(taken_);
  return out;
}

void Prober::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  abandon_.store(true);
  wake_.notify_all();
  // Bounded: the probe in flight looks at abandon_ every few milliseconds.
  thread_.join();
}

void Prober::loop() {
  double next_us = 0;
  int last_transfer = -1;
  std::unique_lock<std::mutex> lock(mu_);
  while (!quit_) {
    const double now = now_us();
    if (transfer_ != last_transfer) {
      last_transfer = transfer_;
      next_us = start_us_ + kProbeIntervalMs * 1000.0;
    }
    if (transfer_ < 0 || now < next_us) {
      const double wait_us = transfer_ < 0 ? 10000.0 : std::min(next_us - now, 10000.0);
      wake_.wait_for(lock, std::chrono::microseconds(static_cast<int64_t>(wait_us) + 1));
      continue;
    }
    // At most ten a second and never two at once: the next is due an interval after this one was sent,
    // or at once when this one took longer.
    next_us = now + kProbeIntervalMs * 1000.0;
    const int transfer = transfer_;
    LatencyProbe probe;
    probe.t_s = (now - start_us_) / 1e6;
    in_flight_ = true;
    lock.unlock();
    // The session's thread stops the prober (and with it a probe in flight) as soon as it sees a cancel.
    const bool taken = take_probe(server_, &abandon_, &probe, nullptr);
    lock.lock();
    in_flight_ = false;
    if (taken) taken_.push_back({transfer, probe});
    wake_.notify_all();
    if (!taken) break;
  }
  in_flight_ = false;
  wake_.notify_all();
}
