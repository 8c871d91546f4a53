// What an interrupt (term.h) does to the command: the first ends what is being measured as soon as it
// can, the second ends the process at once. The rest of the command asks here whether one came.
#pragma once

#include <kestrum.h>

// The handler for term_watch_interrupts: cancels every session being run (the measurement, the pings that
// choose among several servers) and ends a wait between runs. A second interrupt leaves at once with
// kExitCancelled.
void on_interrupt(int count);

// Whether an interrupt has come. Any thread.
bool interrupted();

// Waits between two runs; false when an interrupt ended the wait.
bool sleep_unless_interrupted(double seconds);

// A session about to run, which an interrupt must cancel; one watched after an interrupt came is
// cancelled at once (its run then ends as it starts). Forget it before freeing it. Any thread.
void interrupts_watch(kestrum_session *session);
void interrupts_forget(kestrum_session *session);
