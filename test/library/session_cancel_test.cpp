// A session's cancel from another thread, wherever its run waits, and hostile servers: every run ends
// within its bounds, and leaves no connection or thread of its own behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fake_server.h"
#include "kestrum.h"
#include "session_support.h"

#ifdef _WIN32
#include <tlhelp32.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

FaultPlay playing(Fault f, uint64_t bytes = 0) {
  FaultPlay p;
  p.fault = f;
  p.bytes = bytes;
  return p;
}

// How long a run may take to return once cancelled: every wait looks at the request every few
// milliseconds (100 ms is the documented bound); the rest is room for a loaded machine and the
// sanitizers. Without the looks the waits run on for their 2 s, 3 s or 30 s.
constexpr double kReturnAfterCancelS = 1.0;

struct CancelCase {
  const char *name;
  std::function<Script()> server;  // null: a port that never answers a connection attempt
  const char *options;             // after "server"
  const char *cancel_after;        // the event (and its test) after which to cancel; "" for 300 ms in
  const char *stage;               // the error event's "test", "" for none
};
void PrintTo(const CancelCase &c, std::ostream *os) { *os << c.name; }

class SessionCancel : public testing::TestWithParam<CancelCase> {};

TEST_P(SessionCancel, EndsTheRunWhereverItWaits) {
  const CancelCase &c = GetParam();
  const ScriptedOrUnansweredPort target(c.server);
  ASSERT_TRUE(target.ok());
  const int port = target.port();
  EventLog log;
  std::atomic<bool> seen{std::string(c.cancel_after).empty()};
  log.hook = [&](const Json &e) {
    const std::string test = e.has("test") ? e.str("test") : "";
    if (std::string(c.cancel_after) == e.str("event") + " " + test) seen = true;
  };
  std::atomic<int64_t> cancelled_at{0};
  const Outcome o = run_session(against(port, c.options), &log, [&](kestrum_session *s) {
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!seen.load() && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(300));
    cancelled_at = Clock::now().time_since_epoch().count();
    kestrum_session_cancel(s);
  });
  const auto returned_at = Clock::now();
  ASSERT_EQ(o.rc, -1);
  EXPECT_EQ(o.error, "Cancelled by user");
  const Clock::time_point cancel(Clock::duration(cancelled_at.load()));
  const double after = std::chrono::duration<double>(returned_at - cancel).count();
  // The side thread is joined before run_session returns, so the run itself ended no later than this.
  EXPECT_LT(after, kReturnAfterCancelS);
  const std::vector<Json> events = log.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().str("event"), "error");
  EXPECT_EQ(events.back().str("message"), "Cancelled by user");
  EXPECT_EQ(events.back().has("test") ? events.back().str("test") : "", c.stage);
  EXPECT_EQ(Json(o.result).str("error"), "Cancelled by user");
}

const CancelCase kCancelCases[] = {
    {"connecting", nullptr, "\"seconds\":30", "", "ping"},
    {"awaiting_the_first_reply", [] { return fake::silent(); }, "\"seconds\":30", "", "ping"},
    // The kit's servers close at an unknown command byte, as a server without sessions does: the
    // session then looks at the server with a ping, which this one never answers.
    {"awaiting_the_first_look", [] { return fake::silent(); },
     "\"tests\":[\"upload\"],\"seconds\":30,\"latency_under_load\":false", "", "upload"},
    {"awaiting_a_ping_reply", [] { return fake::after_first(playing(Fault::silent)); },
     "\"tests\":[\"ping\"]", "start ", "ping"},
    {"awaiting_an_idle_probe", [] { return fake::after_first(playing(Fault::silent)); },
     "\"tests\":[\"download\"],\"seconds\":30", "start ", "idle"},
    {"download_flowing", [] { return fake::normal(); }, "\"tests\":[\"download\"],\"seconds\":30",
     "progress download", "download"},
    {"upload_flowing", [] { return fake::normal(); }, "\"tests\":[\"upload\"],\"seconds\":30",
     "progress upload", "upload"},
    {"bidirectional_flowing", [] { return fake::normal(); },
     "\"tests\":[\"bidirectional\"],\"seconds\":30,\"flows\":4", "progress bidirectional", "bidirectional"},
    {"download_with_nothing_arriving", [] { return fake::transfers_only(playing(Fault::silent)); },
     "\"tests\":[\"download\"],\"seconds\":30,\"latency_under_load\":false", "progress download", "download"},
    {"upload_to_a_server_that_stopped_reading",
     [] { return fake::transfers_only(playing(Fault::stop_reading)); },
     "\"tests\":[\"upload\"],\"seconds\":30,\"flows\":2", "progress upload", "upload"},
};
INSTANTIATE_TEST_SUITE_P(Waits, SessionCancel, testing::ValuesIn(kCancelCases),
                         [](const testing::TestParamInfo<CancelCase> &i) {
                           return std::string(i.param.name);
                         });

// What this process holds, as its system counts it: open handles or descriptors (sockets among them) and
// threads; -1 where the system does not say. Under Wine, /proc would show the Wine process's own
// descriptors, which it opens and closes on its own schedule, and Windows' handle count reads 0 there, so
// only the threads are counted.
#ifdef _WIN32
long open_handles() {
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0 ? static_cast<long>(n) : -1;
}
long thread_count() {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 e;
  e.dwSize = sizeof e;
  long n = 0;
  const DWORD me = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == me) ++n;
  }
  CloseHandle(snap);
  return n;
}
#else
long count_entries(const char *dir) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? -1 : n;
}
long open_handles() { return count_entries("/proc/self/fd"); }
long thread_count() { return count_entries("/proc/self/task"); }
#endif

struct HostileCase {
  const char *name;
  std::function<Script()> server;
  const char *options;
  bool succeeds;
  const char *error_start;  // what a failed run's error says (the address it names, say)
  // The run's bound: its transfer, the idle baseline before it (up to twenty probes 100 ms apart) and
  // room for a loaded machine; far below what a wait without a limit would take.
  double longest_s;
};
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class SessionAgainst : public testing::TestWithParam<HostileCase> {};

TEST_P(SessionAgainst, AHostileServerEndsTheRunWithinItsBoundsAndLeavesNothingBehind) {
  const HostileCase &c = GetParam();
  // A thread started and joined first: the thread sanitizer starts a thread of its own at a process's
  // first thread, which is no thread of the run's.
  std::thread([] {}).join();
  // Counted with no test server around: its connections and threads are this process's too.
  const long handles_before = open_handles();
  const long threads_before = thread_count();
  FakeServer server(c.server());
  ASSERT_TRUE(server.ok());
  const Outcome o = run_session(against(server.port(), c.options));
  server.stop();
  EXPECT_EQ(o.rc, c.succeeds ? 0 : -1) << o.error;
  if (!c.succeeds) {
    EXPECT_NE(o.error.find(c.error_start), std::string::npos) << o.error;
  }
  EXPECT_LT(o.seconds, c.longest_s);
  if (threads_before < 0) GTEST_SKIP() << "this system does not say what the process holds";
  // Every flow, probe and the prober are the run's to close and join before it returns. A joined thread
  // leaves /proc a moment after its join returns (the kernel wakes the joiner before it has reaped the
  // thread), and so do the test server's: the counts must come back, within a bound.
  const auto handles_back = [&] { return handles_before < 0 || open_handles() == handles_before; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((!handles_back() || thread_count() != threads_before) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (handles_before >= 0) {
    EXPECT_EQ(open_handles(), handles_before);
  }
  EXPECT_EQ(thread_count(), threads_before);
}

const HostileCase kHostileCases[] = {
    {"silent_download", [] { return fake::transfers_only(playing(Fault::silent)); },
     "\"tests\":[\"download\"],\"seconds\":1,\"flows\":2", false, "127.0.0.1:", 8},
    {"dripping_download",
     [] {
       FaultPlay p = playing(Fault::pieces);
       p.pace = {100, 30};
       return fake::transfers_only(p);
     },
     "\"tests\":[\"download\"],\"seconds\":1,\"flows\":2", true, "", 8},
    {"resetting_upload",
     [] {
       // Reads for most of a second, then resets: a break, not a refusal.
       return [](FakeConn &c) {
         const std::string cmd = c.read(1);
         if (cmd == "P") {
           c.write(c.read(8));
           c.hold(3000);
         } else if (cmd == "U") {
           c.drain(800);
           c.reset();
         }
       };
     },
     "\"tests\":[\"upload\"],\"seconds\":2", false, "Flow 1 of 1 of the upload broke after 0.", 9},
    {"refusing_a_flow", [] { return fake::stream_limit(3); },
     "\"tests\":[\"bidirectional\"],\"seconds\":5,\"flows\":2", false, "127.0.0.1:", 8},
    {"not_reading_an_upload", [] { return fake::transfers_only(playing(Fault::stop_reading)); },
     "\"tests\":[\"upload\"],\"seconds\":1,\"flows\":3", true, "", 8},
    {"reset_at_once", [] { return fake::reset_at_once(); }, "\"tests\":[\"ping\",\"download\"]", false,
     "127.0.0.1:", 8},
};
INSTANTIATE_TEST_SUITE_P(Servers, SessionAgainst, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
