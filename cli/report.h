// The figures of a finished run as the command shows them: the document --json prints, made from the
// session's result, and the summaries for a terminal or a log.
#pragma once

#include <string>

#include "measure.h"
#include "options.h"
#include "server_choice.h"

// The schema of the documents --json prints and --json-stream's "start" and "result" carry, as their
// "version" member. Raised on any incompatible change: a member removed or renamed, or its meaning or unit
// changed. Members added to an object do not raise it; readers skip what they do not know.
constexpr int kResultVersion = 1;

// A rate as people read it: three significant figures, in Mbit/s below 1000 and in Gbit/s from there
// ("94.1 Mbit/s", "941 Mbit/s", "1.23 Gbit/s"). The JSON keeps the exact numbers.
std::string rate_text(double mbps);

// The document --json prints for a good run: the members it has always had first ("server", "ping_ms",
// "jitter_ms", "download_mbps", "upload_mbps", "duration_ms", "phase", "version", "timestamp",
// "idle_latency", "loaded_latency", "responsiveness", "ended_early", "candidates"), made from the session's
// result, then every other member of the session's result as the session wrote it ("ping", "download",
// "upload", "bidirectional" with their flows, ...).
std::string compose_result(const RunRecord &record, const Options &o, const Target &target);

// The summary of a single run: one figure per line, only those the run measured; with latency under
// load, idle and loaded latency side by side.
void print_summary(const RunRecord &record, const Options &o, const Target &target, bool colour);

// The summary of one run of a series, on one line that starts with the local date and time, for logs.
void print_summary_line(const RunRecord &record, const Options &o, const Target &target, long long run);
