// How well the path kept responding while a transfer loaded it, from the session's probes and the
// transfer's own byte counts: latency summaries, a bufferbloat grade on the rise of latency over idle, the
// part of a transfer that ran under working conditions, and responsiveness in round trips per minute (RPM)
// as the IETF IPPM draft "Responsiveness under Working Conditions" (draft-ietf-ippm-responsiveness)
// computes it from probes on fresh connections. Free of clocks and sockets, so tests give exact cases.
//
// What the RPM here is, and what it is not. The draft's full test loads the path with up to 16
// connections, probes over TLS and also sends probes on the loaded connections themselves ("self
// probes"); its result averages the two kinds. A session probes only on connections of its own ("foreign
// probes"), each a TCP handshake followed by one request and its reply, with no TLS. So the figure is the
// draft's foreign responsiveness in its TCP-only form, labelled so wherever it is shown: "from
// fresh-connection TCP probes". It leaves out how the loaded connections themselves respond (their own
// queue in the sender's socket, for one) and is not comparable one to one with a full responsiveness
// test's result.
#pragma once

#include <cstdint>
#include <vector>

// What the RPM is measured from, as the result names it.
constexpr const char *kResponsivenessBasis = "from fresh-connection TCP probes";

// One latency probe: when it was sent (seconds since the start of what it measures: the transfer, or the
// idle baseline) and, when it was answered with the probe's echo, its two parts in milliseconds: the
// connection's set-up to the request's send, and the request to its whole reply.
struct LatencyProbe {
  double t_s = 0;
  bool answered = false;
  double connect_ms = 0;
  double reply_ms = 0;
  double ms() const { return connect_ms + reply_ms; }
};

// The latency of one phase from its probes in the order taken.
struct LatencySummary {
  int samples = 0;  // answered
  int lost = 0;
  double median_ms = 0;   // of the whole times; these five are 0 when samples is 0
  double p90_ms = 0;      // nearest rank
  double jitter_ms = 0;   // mean absolute difference of consecutive answered probes
  double connect_ms = 0;  // medians of the two parts
  double reply_ms = 0;
};
LatencySummary summarize_latency(const std::vector<LatencyProbe> &probes);

// The same under load, where each probe stands for the time until the next was sent (the last, until
// end_s): the median, p90 and the parts' medians are over time, not over probes. A prober sends one probe
// at a time, so while a queue is full each probe takes long and few are sent, and while it drains many are:
// counting probes alone leans to the quiet moments. Jitter, samples and lost are as summarize_latency's.
LatencySummary summarize_latency_over_time(const std::vector<LatencyProbe> &probes, double end_s);

// The grade the popular bufferbloat tests give the rise of latency under load over idle, in ms: "A+"
// below 5, "A" below 30, "B" below 60, "C" below 200, "D" below 400, "F" from 400. A fall is A+.
const char *bloat_grade(double increase_ms);

// A transfer's running byte count: cumulative bytes at t_s seconds since its start, in time order. The
// session takes one every 100 ms and one at the end; {0, 0} is implied.
struct CountPoint {
  double t_s = 0;
  uint64_t bytes = 0;
};

// The bytes moved in each whole second from the transfer's start, the counts between two points taken as
// moving evenly.
std::vector<double> bytes_in_each_second(const std::vector<CountPoint> &counts, double duration_s);

// Where a transfer ran under working conditions: from the moment its throughput had become steady to its
// end. The rule: the transfer's steady rate is its average over its second half; working conditions begin
// at the end of the first half second whose throughput reached 90% of it, and at least half a second in
// (the queue a saturating sender builds needs a moment more than the rate does). A transfer that never
// reaches it (a rate still climbing at its end, or nothing moved) has no steady part, and then the
// whole transfer counts.
struct WorkingWindow {
  bool steady = false;
  double from_s = 0;
};
WorkingWindow working_window(const std::vector<CountPoint> &counts, double duration_s);

// The probes of `probes` sent at or after from_s.
std::vector<LatencyProbe> probes_from(const std::vector<LatencyProbe> &probes, double from_s);

// The draft's confidence in a result (its section "Confidence of Test-Results").
enum class Confidence { low, medium, high };
const char *confidence_name(Confidence c);  // "low", "medium", "high"

struct Responsiveness {
  bool known = false;  // false when no probe of the window was answered
  double rpm = 0;
  Confidence confidence = Confidence::low;
  double connect_tm_ms = 0;  // trimmed mean of the probes' connection set-up times (the draft's tcp_f)
  double reply_tm_ms = 0;    // trimmed mean of their request-to-reply times (the draft's http_f)
  int probes = 0;            // answered probes the figure comes from
};

// The draft's single-sided trimmed mean: the mean of the values once the highest 5% are left out (the
// ceil(0.95 n) smallest are kept, so fewer than 20 values keep all). 0 for no values.
double trimmed_mean(std::vector<double> values);

// Responsiveness of one transfer from the probes sent while it ran (t_s since its start), its bytes in
// each whole second and its length; see latency.cpp for the draft's steps as applied here.
Responsiveness compute_responsiveness(const std::vector<LatencyProbe> &probes,
                                      const std::vector<double> &bytes_per_second, double duration_s);
