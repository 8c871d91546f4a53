// The session's latency figures from made-up transfers whose every figure is known: summaries, the grade,
// the part of a transfer under working conditions, and the responsiveness draft's trimmed mean, goodput
// and responsiveness stages and the confidence each transfer may earn.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "latency.h"
#include "timestamp.h"

namespace {

LatencyProbe answered(double t, double connect, double reply) {
  LatencyProbe p;
  p.t_s = t;
  p.answered = true;
  p.connect_ms = connect;
  p.reply_ms = reply;
  return p;
}

LatencyProbe lost(double t) {
  LatencyProbe p;
  p.t_s = t;
  return p;
}

TEST(LatencySummary, MedianNearestRankP90AndJitterOfConsecutiveAnsweredProbes) {
  // Whole times 3, 5, 4, 10, 8 ms, one lost between: the lost one neither counts nor breaks the jitter's
  // chain of consecutive answered probes.
  const std::vector<LatencyProbe> probes = {answered(0, 1, 2),   answered(0.1, 2, 3), lost(0.2),
                                            answered(0.3, 1, 3), answered(0.4, 4, 6), answered(0.5, 3, 5)};
  const LatencySummary s = summarize_latency(probes);
  EXPECT_EQ(s.samples, 5);
  EXPECT_EQ(s.lost, 1);
  EXPECT_DOUBLE_EQ(s.median_ms, 5);
  EXPECT_DOUBLE_EQ(s.p90_ms, 10);
  EXPECT_DOUBLE_EQ(s.jitter_ms, (2 + 1 + 6 + 2) / 4.0);
  EXPECT_DOUBLE_EQ(s.connect_ms, 2);
  EXPECT_DOUBLE_EQ(s.reply_ms, 3);
  const LatencySummary none = summarize_latency({lost(0), lost(1)});
  EXPECT_EQ(none.samples, 0);
  EXPECT_EQ(none.lost, 2);
  EXPECT_EQ(none.median_ms, 0);
}

TEST(Grade, TheBufferbloatScale) {
  const struct {
    double increase_ms;
    const char *grade;
  } cases[] = {
      {-3, "A+"}, {0, "A+"},    {4.99, "A+"}, {5, "A"},   {29.9, "A"}, {30, "B"},   {59.99, "B"},
      {60, "C"},  {199.9, "C"}, {200, "D"},   {399, "D"}, {400, "F"},  {5000, "F"},
  };
  for (const auto &c : cases) EXPECT_STREQ(bloat_grade(c.increase_ms), c.grade) << c.increase_ms;
}

// The counts a transfer of `seconds` reports every 100 ms and at its end, its rate in Mbit/s at t given.
std::vector<CountPoint> counts_of(double seconds, const std::function<double(double)> &mbps) {
  std::vector<CountPoint> counts;
  double bytes = 0;
  double t = 0;
  while (t < seconds - 1e-9) {
    const double next = std::min(seconds, t + 0.1);
    bytes += mbps((t + next) / 2) * 125000 * (next - t);
    t = next;
    counts.push_back({t, static_cast<uint64_t>(bytes)});
  }
  return counts;
}

const auto steady_80 = [](double) { return 80.0; };  // 10 MB a second

TEST(WorkingConditions, FromWhereTheThroughputReachesItsSteadyRate) {
  const struct {
    const char *what;
    double seconds;
    std::function<double(double)> mbps;
    bool steady;
    double from_s;
  } cases[] = {
      {"steady from the start: half a second in at the earliest", 10, steady_80, true, 0.5},
      // Slow start: 20 Mbit/s for 1.2 s, then 80. The half second ending at 1.6 s averages 65 Mbit/s,
      // the one ending at 1.7 s already 80 * 0.9 = 72 or more.
      {"a slow start", 10, [](double t) { return t < 1.2 ? 20.0 : 80.0; }, true, 1.7},
      {"still climbing at half time", 10, [](double t) { return 10 * t; }, false, 0},
      {"too short to tell", 0.8, steady_80, false, 0},
      {"nothing moved", 5, [](double) { return 0.0; }, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const WorkingWindow w = working_window(counts_of(c.seconds, c.mbps), c.seconds);
    EXPECT_EQ(w.steady, c.steady);
    EXPECT_NEAR(w.from_s, c.from_s, 1e-9);
  }
  const std::vector<LatencyProbe> probes = {answered(0.4, 1, 1), answered(1.7, 1, 1), answered(2, 1, 1)};
  EXPECT_EQ(probes_from(probes, 1.7).size(), 2u);
}

TEST(Responsiveness, TrimmedMeanLeavesOutTheHighestFivePercent) {
  EXPECT_EQ(trimmed_mean({}), 0);
  EXPECT_DOUBLE_EQ(trimmed_mean({3, 1, 2}), 2);
  // 19 values keep all (ceil(18.05) = 19); 20 drop the highest; 40 the highest two.
  std::vector<double> v(19, 10.0);
  v.push_back(1000);
  EXPECT_DOUBLE_EQ(trimmed_mean(v), 10) << "the outlier is the twentieth";
  v.pop_back();
  v.pop_back();
  v.push_back(1000);
  EXPECT_DOUBLE_EQ(trimmed_mean(v), (18 * 10 + 1000) / 19.0) << "nineteen keep every value";
  std::vector<double> forty(38, 4.0);
  forty.push_back(500);
  forty.push_back(900);
  EXPECT_DOUBLE_EQ(trimmed_mean(forty), 4);
}

TEST(Responsiveness, BytesInEachWholeSecondFromTheCounts) {
  const std::vector<double> bytes = bytes_in_each_second(counts_of(5.05, steady_80), 5.05);
  ASSERT_EQ(bytes.size(), 5u) << "five whole seconds";
  for (size_t k = 0; k < bytes.size(); ++k) EXPECT_NEAR(bytes[k], 10e6, 1e3) << k;
}

// Probes every 100 ms from 100 ms into the transfer until its end, with the given connect and reply times
// in milliseconds as functions of the time since the transfer's start.
std::vector<LatencyProbe> make_probes(double seconds, const std::function<double(double)> &connect,
                                      const std::function<double(double)> &reply) {
  std::vector<LatencyProbe> probes;
  for (double t = 0.1; t < seconds; t += 0.1) probes.push_back(answered(t, connect(t), reply(t)));
  return probes;
}

TEST(Responsiveness, ConfidenceAsTheDraftGivesIt) {
  const auto connect_10 = [](double) { return 10.0; };
  const auto reply_12 = [](double) { return 12.0; };
  const double steady_rpm = 60000 / 11.0;  // (TM(connect) + TM(reply)) / 2 = 11 ms
  const struct {
    const char *what;
    double seconds;
    std::function<double(double)> rate, connect, reply;
    Confidence confidence;
    double rpm;  // 0: not checked here
  } cases[] = {
      // A 5 s transfer cannot run the responsiveness stage: goodput saturates at interval 6 at the
      // earliest.
      {"5 s, everything steady", 5, steady_80, connect_10, reply_12, Confidence::low, steady_rpm},
      {"1.5 s: no whole window", 1.5, steady_80, connect_10, reply_12, Confidence::low, steady_rpm},
      // Ten whole seconds: goodput saturates at interval 6, responsiveness is stable over 6 to 9.
      {"10 s, everything steady", 10, steady_80, connect_10, reply_12, Confidence::high, steady_rpm},
      // A queue that keeps filling: each interval's figure is well below the one before, so the four
      // agree to no 5%: the stage ran its MAD intervals, without stability.
      {"10 s, latency still rising", 10, steady_80, connect_10, [](double t) { return 12.0 + 20 * t; },
       Confidence::medium, 0},
      // Goodput that never levels off: working conditions are never declared.
      {"10 s, goodput still rising", 10, [](double t) { return 8.0 * t; }, connect_10, reply_12,
       Confidence::low, steady_rpm},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Responsiveness r =
        compute_responsiveness(make_probes(c.seconds, c.connect, c.reply),
                               bytes_in_each_second(counts_of(c.seconds, c.rate), c.seconds), c.seconds);
    EXPECT_TRUE(r.known);
    EXPECT_EQ(r.confidence, c.confidence) << confidence_name(r.confidence);
    if (c.rpm > 0) {
      EXPECT_NEAR(r.rpm, c.rpm, 1e-6);
    }
  }
}

TEST(Responsiveness, WithoutStabilityTheFigureComesFromTheLastFourSeconds) {
  // Latency rising by 20 ms a second: the figure is the current one, of the last MAD seconds only.
  const auto reply = [](double t) { return 12.0 + 20 * t; };
  const std::vector<LatencyProbe> probes = make_probes(
      10, [](double) { return 10.0; }, reply);
  const Responsiveness r =
      compute_responsiveness(probes, bytes_in_each_second(counts_of(10, steady_80), 10), 10);
  std::vector<double> replies;
  for (const auto &p : probes) {
    if (p.t_s >= 6) replies.push_back(p.reply_ms);
  }
  EXPECT_EQ(r.probes, static_cast<int>(replies.size()));
  EXPECT_NEAR(r.reply_tm_ms, trimmed_mean(replies), 1e-9);
  EXPECT_NEAR(r.connect_tm_ms, 10, 1e-9);
  EXPECT_NEAR(r.rpm, 60000 / ((10 + trimmed_mean(replies)) / 2), 1e-6);
}

TEST(Responsiveness, LostProbesAndOutliersDoNotCount) {
  const std::vector<double> bytes = bytes_in_each_second(counts_of(10, steady_80), 10);
  std::vector<LatencyProbe> probes = make_probes(
      10, [](double) { return 10.0; }, [](double) { return 12.0; });
  // Every tenth probe lost, and one in the last seconds takes 2 s to connect: the trimmed mean leaves it
  // out, the lost ones have no figures.
  for (size_t i = 0; i < probes.size(); i += 10) probes[i] = lost(probes[i].t_s);
  probes[probes.size() - 5].connect_ms = 2000;
  const Responsiveness r = compute_responsiveness(probes, bytes, 10);
  EXPECT_TRUE(r.known);
  EXPECT_EQ(r.confidence, Confidence::high);
  EXPECT_NEAR(r.rpm, 60000 / 11.0, 1e-6);

  for (auto &p : probes) p = lost(p.t_s);
  EXPECT_FALSE(compute_responsiveness(probes, bytes, 10).known) << "nothing answered: no figure at all";
}

TEST(Timestamp, Rfc3339InUtcWithMilliseconds) {
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(rfc3339_utc(epoch), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339_utc(epoch + milliseconds(1796910307250LL)), "2026-12-10T13:45:07.250Z");
  EXPECT_EQ(rfc3339_utc(epoch + milliseconds(951782400999LL)), "2000-02-29T00:00:00.999Z");   // a leap day
  EXPECT_EQ(rfc3339_utc(epoch + milliseconds(4107542399000LL)), "2100-02-28T23:59:59.000Z");  // no leap day
  EXPECT_EQ(rfc3339_utc(epoch - milliseconds(1)), "1969-12-31T23:59:59.999Z");
}

}  // namespace
