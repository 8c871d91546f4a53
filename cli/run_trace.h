// What one run did over time, as its session's events told it: each transfer's throughput every 100 ms
// and every latency probe, on the run's clock (seconds since the session's run began). The plot draws it.
#pragma once

#include <string>
#include <vector>

// A transfer's throughput at one progress event: its rate over the last interval, and how far it was.
struct RatePoint {
  double t_s = 0;
  double mbps = 0;
  int percent = 0;
};

struct TransferTrace {
  bool started = false;
  bool ended = false;
  double start_s = 0;  // when its flows started (the first progress event's time less its elapsed)
  double end_s = 0;    // when it ended (its test_end)
  std::vector<RatePoint> reports;
};

// One latency probe: when it came back (or was given up), its time in milliseconds and its two parts, or
// kProbeLost.
constexpr double kProbeLost = -1;
struct ProbeSample {
  double t_s = 0;
  double ms = kProbeLost;
  double connect_ms = -1;
  double reply_ms = -1;
};

// The parts of a run, in the order the arrays below keep them.
enum class RunPart { idle = 0, download = 1, upload = 2, bidirectional = 3 };
constexpr int kRunParts = 4;
const char *run_part_name(RunPart part);  // "idle", "download", "upload", "bidirectional"

struct RunTrace {
  TransferTrace transfers[kRunParts];  // idle's is unused
  std::vector<ProbeSample> probes[kRunParts];
};

// Takes one event of the session's (its text) into the trace.
void trace_event(RunTrace *trace, const std::string &event_json);
