// The record of the runs: per server, what the metrics file shows, kept in memory for one process or in a
// state file (--state-file) across processes, so that runs started one by one by a timer count and keep
// their figures exactly as the runs of one long process do.
//
// With a state file every run re-reads it under its lock (file_lock.h), counts itself in, writes it whole
// (file_replace) and then the metrics file, so two runs at once take turns and neither loses the other's
// update. A missing state starts fresh; one that cannot be used (not a kestrum state, another version's,
// damaged, a link, too large) is set aside as "STATE.corrupt" with a warning, and counting starts fresh.
// One that cannot be read at all (no permission, an I/O error) is an error and is left as it is: nothing
// says its counts are lost.
#pragma once

#include <string>
#include <vector>

#include "metrics.h"

// Bounds of the state: its size as read and written, and the servers it remembers. When a write would pass
// either, the servers measured longest ago are forgotten first.
constexpr size_t kMaxStateBytes = 1 << 20;
constexpr size_t kMaxStateServers = 64;
// How long a run waits for another to finish its update (a read and two small writes).
constexpr int kStateLockWaitMs = 10000;

// The state file's text: JSON, {"kestrum_state":1,"servers":[{"server":...,"runs_ok":...,"figures":{...}}]}.
std::string state_text(const std::vector<ServerRecord> &records);

// Reads a state text; false with *why when it is not a state this version can use.
bool state_parse(const std::string &text, std::vector<ServerRecord> *records, std::string *why);

struct Recorder {
  std::string metrics_file;
  std::string state_file;                                // empty: the record lives in this process only
  double max_age_s = kDefaultStateMaxAgeDays * 86400.0;  // a server whose last run is older is forgotten
  std::vector<ServerRecord> records;  // every server of the record (the state's), as last written
};

// Checks, before anything is measured, what every run will need: that both files can be written
// (file_replace_check), that the state's lock can be taken (waiting up to kStateLockWaitMs for another
// run) and that the state, when there is one, can be read. Keeps the paths. false with *error ("cannot
// write PATH: why", "cannot lock PATH: PATH.lock: why", "cannot read PATH: why") when one cannot.
// max_age_s: how long a server not measured stays in the record (Recorder::max_age_s).
bool recorder_open(Recorder *r, const std::string &metrics_file, const std::string &state_file,
                   double max_age_s, std::string *error);

// Counts a run of server ended at now (Unix time), forgets the servers whose last run ended more than
// max_age_s before now, and rewrites the state and the metrics file, which lists every server the record
// holds (with a state file, the state's, whichever process measured them). *warning says when a state was set
// aside (empty otherwise). false with *error when the state could not be read (neither file is then written)
// or when the state or the metrics file could not be written (the metrics file is still written when only the
// state's write failed).
bool recorder_run(Recorder *r, const std::string &server, bool ok, double now, const RunFigures &figures,
                  std::string *warning, std::string *error);
