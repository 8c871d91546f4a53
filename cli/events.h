// The live event stream of --json-stream: the session's events as they come, one JSON object per line on
// stdout, each written whole and flushed at once. Every line keeps what the stream has always given (its
// kind in "type", "elapsed_ms" on the run's clock) beside the session's own members ("event", "time",
// ...); the run ends in the command's own "result" (the document --json prints) or "error" line.
#pragma once

#include <string>

// Writes a run's "start" from the session's: the command's members first ("type", "version" of the
// command's documents, "timestamp", "run", "server", "host" as the command names the server, "tests",
// "duration_ms" when transfers run, "count" when pings do), then the session's.
void event_start(const std::string &session_start, long long run, const std::string &host, int duration_ms,
                 int count);

// One of the session's events (progress, latency, test_end), with "type" and "elapsed_ms" added.
void event_forward(const std::string &session_event);

// A ping sample's progress, as the stream has always given it beside the sample's "latency" event:
// "test" "ping", "mbps" 0, the percent of the samples taken, "elapsed_ms".
void event_ping_progress(double time_s, int percent);

// The run's result: the document --json prints for it, as the member "result".
void event_result(const std::string &result_json);

// A run that failed or was cancelled, with the session's message.
void event_error(const std::string &message);

// False once a write to stdout has failed (a closed pipe).
bool events_ok();
