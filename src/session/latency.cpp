// Responsiveness after draft-ietf-ippm-responsiveness. The sections cited are those of the draft's text as
// read for this code (the -06 revision and the working copy after it; their titles are the way to find
// them in a later revision):
//   5.2      "Test Parameters": MAD = 4 intervals, ID = 1 s, TMP = 95%, SDT = 5%.
//   5.3      "Measuring Responsiveness": a foreign probe gives tcp_f (the TCP handshake) and http_f (the
//            request on the new connection until its whole reply); all in milliseconds.
//   5.3.1    "Aggregating the Measurements": the last MAD intervals' probes, each kind aggregated by a
//            single-sided trimmed mean at TMP.
//   5.3.1.2  "For the TCP-Only Case": Foreign_Responsiveness = 60000 / ((TM(tcp_f) + TM(http_f)) / 2);
//            the result averages it with the self-probe figure, which a session does not measure, so the
//            foreign figure is what it gives (latency.h says so where it is shown).
//   5.4      "Final Algorithm": every interval; first goodput saturation (the standard deviation of the
//            last MAD moving averages of goodput below SDT of the latest), then responsiveness saturation
//            (the same test on the responsiveness of the last MAD intervals, computed from saturation on).
//   5.4.1    "Confidence of Test-Results": Low when the responsiveness stage did not even run MAD
//            intervals, Medium when it did but did not reach stability, High when it reached it.
//
// Applied to a transfer of fixed length: a moving average needs MAD whole intervals and the stability
// test MAD such averages, so goodput can saturate at the end of the seventh second at the earliest
// (interval 6), and the responsiveness stage runs from that interval on, the saturating one included
// (the draft's steps test responsiveness in the same interval). A 5 s transfer can therefore only earn
// Low, a 10 s one Medium or High at best from its last four seconds. The figure given is that of the
// interval where responsiveness was stable; without stability it is the one of the transfer's last MAD
// seconds, the draft's "current results".
#include "latency.h"

#include <algorithm>
#include <cmath>

#include "quantiles.h"

namespace {

constexpr int kMad = 4;           // moving average distance, intervals
constexpr double kIntervalS = 1;  // ID
constexpr double kTmp = 0.95;     // trimmed mean percentage
constexpr double kSdt = 0.05;     // standard deviation tolerance

// Working conditions: the throughput measured over half a second against 90% of the second half's rate.
constexpr double kSteadyShare = 0.9;
constexpr double kSteadySpanS = 0.5;

// Population standard deviation.
double deviation(const std::vector<double> &v) {
  double mean = 0;
  for (const double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double sum = 0;
  for (const double x : v) sum += (x - mean) * (x - mean);
  return std::sqrt(sum / static_cast<double>(v.size()));
}

// The draft's stability test: the last MAD values' standard deviation below SDT of the latest one.
bool stable(const std::vector<double> &last) {
  return last.back() > 0 && deviation(last) < kSdt * last.back();
}

// Responsiveness of the probes sent in [from_s, to_s).
Responsiveness window(const std::vector<LatencyProbe> &probes, double from_s, double to_s) {
  std::vector<double> connects;
  std::vector<double> replies;
  for (const auto &p : probes) {
    if (p.t_s < from_s || p.t_s >= to_s || !p.answered) continue;
    connects.push_back(p.connect_ms);
    replies.push_back(p.reply_ms);
  }
  Responsiveness r;
  if (connects.empty()) return r;
  r.connect_tm_ms = trimmed_mean(connects);
  r.reply_tm_ms = trimmed_mean(replies);
  const double round_trip_ms = (r.connect_tm_ms + r.reply_tm_ms) / 2;
  if (!(round_trip_ms > 0)) return r;
  r.known = true;
  r.rpm = 60000 / round_trip_ms;
  r.probes = static_cast<int>(connects.size());
  return r;
}

// The cumulative count at t, the points between taken as moving evenly; {0, 0} comes first.
double count_at(const std::vector<CountPoint> &counts, double t) {
  if (t <= 0) return 0;
  double t0 = 0;
  double b0 = 0;
  for (const CountPoint &p : counts) {
    if (t <= p.t_s) {
      const double span = p.t_s - t0;
      return span > 0 ? b0 + (static_cast<double>(p.bytes) - b0) * (t - t0) / span
                      : static_cast<double>(p.bytes);
    }
    t0 = p.t_s;
    b0 = static_cast<double>(p.bytes);
  }
  return b0;
}

}  // namespace

LatencySummary summarize_latency(const std::vector<LatencyProbe> &probes) {
  LatencySummary r;
  std::vector<double> whole;
  std::vector<double> connects;
  std::vector<double> replies;
  for (const auto &p : probes) {
    if (!p.answered) {
      ++r.lost;
      continue;
    }
    whole.push_back(p.ms());
    connects.push_back(p.connect_ms);
    replies.push_back(p.reply_ms);
  }
  r.samples = static_cast<int>(whole.size());
  if (whole.empty()) return r;
  double sum_diff = 0;
  for (size_t i = 1; i < whole.size(); ++i) sum_diff += std::fabs(whole[i] - whole[i - 1]);
  r.jitter_ms = whole.size() > 1 ? sum_diff / static_cast<double>(whole.size() - 1) : 0;
  r.median_ms = median(whole);
  r.p90_ms = nearest_rank(whole, 0.9);
  r.connect_ms = median(connects);
  r.reply_ms = median(replies);
  return r;
}

namespace {

// The smallest value whose weights, with those of every smaller value, reach q of all the weight.
double weighted_quantile(std::vector<std::pair<double, double>> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  double total = 0;
  for (const auto &v : values) total += v.second;
  if (!(total > 0)) {  // every probe at one instant: each counts once
    std::vector<double> plain;
    for (const auto &v : values) plain.push_back(v.first);
    return median(plain);
  }
  double reached = 0;
  for (const auto &v : values) {
    reached += v.second;
    if (reached >= q * total - 1e-12) return v.first;
  }
  return values.back().first;
}

}  // namespace

LatencySummary summarize_latency_over_time(const std::vector<LatencyProbe> &probes, double end_s) {
  LatencySummary r = summarize_latency(probes);
  if (r.samples == 0) return r;
  std::vector<std::pair<double, double>> whole, connects, replies;
  for (size_t i = 0; i < probes.size(); ++i) {
    const LatencyProbe &p = probes[i];
    if (!p.answered) continue;
    const double until = i + 1 < probes.size() ? probes[i + 1].t_s : std::max(end_s, p.t_s);
    const double weight = std::max(0.0, until - p.t_s);
    whole.push_back({p.ms(), weight});
    connects.push_back({p.connect_ms, weight});
    replies.push_back({p.reply_ms, weight});
  }
  r.median_ms = weighted_quantile(whole, 0.5);
  r.p90_ms = weighted_quantile(whole, 0.9);
  r.connect_ms = weighted_quantile(connects, 0.5);
  r.reply_ms = weighted_quantile(replies, 0.5);
  return r;
}

const char *bloat_grade(double increase_ms) {
  if (increase_ms < 5) return "A+";
  if (increase_ms < 30) return "A";
  if (increase_ms < 60) return "B";
  if (increase_ms < 200) return "C";
  if (increase_ms < 400) return "D";
  return "F";
}

std::vector<double> bytes_in_each_second(const std::vector<CountPoint> &counts, double duration_s) {
  std::vector<double> out;
  const int whole = static_cast<int>(std::floor(duration_s / kIntervalS + 1e-9));
  for (int k = 0; k < whole; ++k) {
    out.push_back(count_at(counts, (k + 1) * kIntervalS) - count_at(counts, k * kIntervalS));
  }
  return out;
}

WorkingWindow working_window(const std::vector<CountPoint> &counts, double duration_s) {
  WorkingWindow w;
  if (!(duration_s > 2 * kSteadySpanS)) return w;
  const double half = duration_s / 2;
  const double steady_rate = (count_at(counts, duration_s) - count_at(counts, half)) / (duration_s - half);
  if (!(steady_rate > 0)) return w;
  // Half-second spans ending at each count point from half a second in.
  for (const CountPoint &p : counts) {
    if (p.t_s < kSteadySpanS - 1e-9) continue;
    if (p.t_s > half + 1e-9) break;  // still climbing at half time: no steady part worth the name
    const double rate =
        (static_cast<double>(p.bytes) - count_at(counts, p.t_s - kSteadySpanS)) / kSteadySpanS;
    if (rate >= kSteadyShare * steady_rate) {
      w.steady = true;
      w.from_s = p.t_s;
      return w;
    }
  }
  return w;
}

std::vector<LatencyProbe> probes_from(const std::vector<LatencyProbe> &probes, double from_s) {
  std::vector<LatencyProbe> out;
  for (const auto &p : probes) {
    if (p.t_s >= from_s) out.push_back(p);
  }
  return out;
}

const char *confidence_name(Confidence c) {
  switch (c) {
    case Confidence::high:
      return "high";
    case Confidence::medium:
      return "medium";
    case Confidence::low:
      break;
  }
  return "low";
}

double trimmed_mean(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t keep = static_cast<size_t>(std::ceil(kTmp * static_cast<double>(values.size()) - 1e-9));
  double sum = 0;
  for (size_t i = 0; i < keep; ++i) sum += values[i];
  return sum / static_cast<double>(keep);
}

Responsiveness compute_responsiveness(const std::vector<LatencyProbe> &probes,
                                      const std::vector<double> &bytes, double duration_s) {
  const int intervals = static_cast<int>(bytes.size());

  // Goodput stage: the moving average at interval p covers p and the MAD - 1 before it.
  std::vector<double> moving;  // moving[p - (kMad - 1)]
  int saturated_at = -1;
  for (int p = kMad - 1; p < intervals && saturated_at < 0; ++p) {
    double sum = 0;
    for (int k = p - kMad + 1; k <= p; ++k) sum += bytes[static_cast<size_t>(k)];
    moving.push_back(sum / (kMad * kIntervalS));
    if (moving.size() >= static_cast<size_t>(kMad) &&
        stable(std::vector<double>(moving.end() - kMad, moving.end()))) {
      saturated_at = p;
    }
  }

  // Responsiveness stage, from the saturating interval on: each interval's figure from its last MAD
  // intervals' probes; stable once MAD of them agree.
  std::vector<double> figures;
  for (int p = saturated_at; saturated_at >= 0 && p < intervals; ++p) {
    const Responsiveness r = window(probes, (p + 1 - kMad) * kIntervalS, (p + 1) * kIntervalS);
    figures.push_back(r.known ? r.rpm : 0);
    if (figures.size() >= static_cast<size_t>(kMad) &&
        stable(std::vector<double>(figures.end() - kMad, figures.end()))) {
      Responsiveness high = r;
      high.confidence = Confidence::high;
      return high;
    }
  }
  const int stage_intervals = saturated_at < 0 ? 0 : intervals - saturated_at;

  // No stability: the current results, from the probes of the transfer's last MAD seconds (all of a
  // shorter one). Probes sent a moment after the end still belong to the transfer.
  Responsiveness current = window(probes, std::max(0.0, duration_s - kMad * kIntervalS), 1e300);
  current.confidence = stage_intervals >= kMad ? Confidence::medium : Confidence::low;
  return current;
}
