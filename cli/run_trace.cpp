#include "run_trace.h"

#include "json_view.h"

namespace {

// The part a test's name stands for; false for a test that has no place in the trace (ping).
bool part_of(const std::string &test, RunPart *part) {
  for (int p = 0; p < kRunParts; ++p) {
    if (test == run_part_name(static_cast<RunPart>(p))) {
      *part = static_cast<RunPart>(p);
      return true;
    }
  }
  return false;
}

}  // namespace

const char *run_part_name(RunPart part) {
  static const char *const kNames[kRunParts] = {"idle", "download", "upload", "bidirectional"};
  return kNames[static_cast<int>(part)];
}

void trace_event(RunTrace *trace, const std::string &event_json) {
  const JsonView e(event_json);
  const std::string kind = e.text("event");
  RunPart part = RunPart::idle;
  if (!part_of(e.text("test"), &part)) return;
  const double t = e.number_or("time", 0);
  TransferTrace &transfer = trace->transfers[static_cast<int>(part)];
  if (kind == "latency") {
    ProbeSample p;
    p.t_s = t;
    if (!e.flag("lost")) {
      p.ms = e.number_or("ms", kProbeLost);
      p.connect_ms = e.number_or("connect_ms", -1);
      p.reply_ms = e.number_or("reply_ms", -1);
    }
    trace->probes[static_cast<int>(part)].push_back(p);
  } else if (kind == "progress" && part != RunPart::idle) {
    if (!transfer.started) {
      transfer.started = true;
      transfer.start_s = t - e.number_or("elapsed", 0);
    }
    transfer.reports.push_back(
        {t, e.number_or("interval_mbps", 0), static_cast<int>(e.number_or("percent", 0))});
  } else if (kind == "test_end" && part != RunPart::idle) {
    transfer.ended = true;
    transfer.end_s = t;
    if (!transfer.started) {
      transfer.started = true;
      transfer.start_s = t - e.number_or("result/seconds", 0);
    }
  }
}
