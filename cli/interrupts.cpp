#include "interrupts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "exit_status.h"
#include "term.h"

namespace {

// Interrupts seen so far. Written by the interrupt watcher under g_mutex, so that a sleep between runs
// cannot miss the wake-up, and so that a session is either watched before an interrupt (and cancelled by
// it) or after (and cancelled as it is watched); read anywhere.
std::atomic<int> g_interrupts{0};
std::mutex g_mutex;
std::condition_variable g_wait_cv;
std::vector<kestrum_session *> g_sessions;  // under g_mutex

}  // namespace

bool interrupted() { return g_interrupts.load() > 0; }

void interrupts_watch(kestrum_session *session) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_sessions.push_back(session);
  if (interrupted()) kestrum_session_cancel(session);
}

void interrupts_forget(kestrum_session *session) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_sessions.erase(std::remove(g_sessions.begin(), g_sessions.end(), session), g_sessions.end());
}

void on_interrupt(int count) {
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_interrupts.store(count);
    for (kestrum_session *s : g_sessions) kestrum_session_cancel(s);
  }
  g_wait_cv.notify_all();
  if (count >= 2) {
    // Asked twice: leave now, without waiting for the run to wind down. The system closes the sockets.
    // On a terminal a progress line may be open; the message goes below it.
    if (term_is_terminal(TermStream::err)) std::fputs("\n", stderr);
    std::fputs("kestrum: interrupted again, stopping at once\n", stderr);
    std::fflush(stderr);
    std::_Exit(kExitCancelled);
  }
}

bool sleep_unless_interrupted(double seconds) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return !g_wait_cv.wait_for(lock, std::chrono::duration<double>(seconds), [] { return interrupted(); });
}
