// kestrum-server under hostile load, on loopback, with its default limits: thousands of idle connections
// renewed as the server drops them, a connect-and-close flood, garbage command bytes and downloads that
// are never read, all at once and all from other loopback addresses, while a well-behaved client (this
// library, on 127.0.0.1) measures beside them. The client must never fail; the server must stay up, within
// 16 threads and 128 MiB resident, give its threads back afterwards and keep serving the good client
// within a small factor of its unloaded speed.
//
//   reliability_hostile_load --server PATH [--idle N] [--idle-spread N] [--never-read N] [--flood-rate N]
//                            [--garbage-rate N] [--repeat N] [--duration-ms MS]
//
// Who sends what: --idle silent connections from 127.0.0.2 (default 2000) and --idle-spread more from the
// fifty addresses 127.0.1.1 to 127.0.1.50 (default 5000), each reopened at once when the server closes it;
// --never-read downloads from 127.0.0.3; the flood from 127.0.0.4, the garbage from 127.0.0.5. The checked
// flood is paced (2000 connect-and-close and 1000 garbage connections a second by default): on loopback
// the attacker shares the server's two cores, so an unpaced flood measures CPU contention as much as the
// server. An unpaced flood follows for the record. Prints the figures and exits 1 when a check fails.
// About 25 s with the defaults; scripts/reliability gives it 120 s at most.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "kestrum.h"
#include "loopback.h"
#include "quantiles.h"
#include "transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The good client's loaded rate must stay above this share of its unloaded rate. On two cores the load
// generator, the server's thousand threads and the good client share the processors, so the loaded rate
// follows the client's share of CPU time (runs here measured 0.19 to 0.76 of the unloaded rate); what this
// guards against is starvation, where a well-behaved client gets next to nothing.
constexpr double kMinLoadedShare = 0.1;
// What the server may hold at any time under the load (the bound), and how much more memory than
// before the load once the load is gone.
constexpr long kMaxRssKib = 128 * 1024;
constexpr int kMaxThreads = 16;
constexpr long kRssAfterSlackKib = 64 * 1024;
// How long the loaded phase lasts at least: longer than the server's default command time limit (5 s), so
// that the good client also measures while the idle hosts renew their connections.
constexpr int kMinLoadMs = 7000;
constexpr int kSpreadSources = 50;  // 127.0.1.1 .. 127.0.1.50

struct Options {
  std::string server;
  int idle = 2000;
  int idle_spread = 5000;
  int never_read = 50;
  int repeat = 3;
  int duration_ms = 1000;
  int flood_rate = 2000;    // connect-and-close per second; 0: none
  int garbage_rate = 1000;  // garbage connections per second; 0: none
};

std::atomic<bool> g_stop_load{false};
std::atomic<uint64_t> g_flood{0}, g_flood_failed{0}, g_garbage{0};
std::atomic<uint64_t> g_idle_renewed{0}, g_idle_failed{0};
std::atomic<int> g_idle_open{0};

int failures = 0;
void check(bool ok, const std::string &what) {
  if (!ok) {
    std::printf("hostile-load: FAILED CHECK: %s\n", what.c_str());
    ++failures;
  }
}

uint32_t loopback(int b, int c, int d) {
  return (127u << 24) | (static_cast<uint32_t>(b) << 16) | (c << 8) | d;
}

// A connection to the server from the loopback address `from` (host order), made by the kit within
// 200 ms and with 200 ms send and receive limits; -1 when it cannot be made. The kit leaves the port to
// the connect: a flood from one address would otherwise run out of ports held by its own TIME_WAIT
// connections.
int connect_to(int port, uint32_t from = loopback(0, 0, 1)) {
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(from);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sock_t s = KS_INVALID_SOCKET;
  if (connect_address(reinterpret_cast<sockaddr *>(&a), sizeof a, reinterpret_cast<sockaddr *>(&src),
                      sizeof src, 200, nullptr, &s) != ConnectResult::ok) {
    return -1;
  }
  sock_set_recv_timeout(s, 200);
  sock_set_send_timeout(s, 200);
  return s;
}

// Keeps connection number i from starting before i / rate seconds into the load.
void pace(Clock::time_point start, uint64_t i, int rate) {
  const auto due =
      start + std::chrono::microseconds(static_cast<int64_t>(i * 1000000 / static_cast<uint64_t>(rate)));
  while (!g_stop_load.load() && Clock::now() < due)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Connect and close at `rate` per second, every other one with a reset.
void flood(int port, int rate) {
  if (rate <= 0) return;
  const auto start = Clock::now();
  for (uint64_t i = 0; !g_stop_load.load() && i < 10000000; ++i) {
    pace(start, i, rate);
    const int s = connect_to(port, loopback(0, 0, 4));
    if (s < 0) {
      g_flood_failed++;
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    if (i % 2 == 0)
      hard_close(s);
    else
      ::close(s);
    g_flood++;
  }
}

// Connections that send garbage: unknown command bytes, short pings, commands followed by junk.
void garbage(int port, int rate, uint64_t seed) {
  if (rate <= 0) return;
  std::mt19937_64 rng(seed);
  const auto start = Clock::now();
  for (uint64_t i = 0; !g_stop_load.load() && i < 10000000; ++i) {
    pace(start, i, rate);
    const int s = connect_to(port, loopback(0, 0, 5));
    if (s < 0) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    std::string bytes(std::uniform_int_distribution<size_t>(1, 64)(rng), '\0');
    for (char &c : bytes) c = static_cast<char>(rng());
    const char *starts[] = {"", "P", "P\x01\x02", "U", "\x00", "\xff", "GET / HTTP/1.1\r\n"};
    bytes = starts[i % 7] + bytes;
    if (i % 7 == 1) bytes.resize(std::min<size_t>(bytes.size(), 5));  // a ping cut short
    ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (i % 3 == 0)
      hard_close(s);
    else
      ::close(s);
    g_garbage++;
  }
}

// The idle hosts: silent connections, each reopened from the same address as soon as the server closes
// it, as a host that means to hold its places would. Runs until the load stops, then closes them all.
// Watched with epoll, so that thousands of them cost this side nothing between the server's closes and
// the good client's share of the CPU is not eaten by the load generator's own polling.
void hold_idle(int port, std::vector<uint32_t> sources, int *initially_open) {
  std::vector<int> fds(sources.size(), -1);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  auto dial = [&](size_t i) {
    fds[i] = connect_to(port, sources[i]);
    if (fds[i] < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) == 0;
  };
  int open = 0;
  for (size_t i = 0; i < sources.size(); ++i) open += dial(i) ? 1 : 0;
  *initially_open = open;
  g_idle_open = open;
  epoll_event got[256];
  auto retry_at = Clock::now();
  while (!g_stop_load.load()) {
    const int n = ::epoll_wait(ep, got, 256, 50);
    if (n < 0 && errno != EINTR) break;
    for (int k = 0; k < n && !g_stop_load.load(); ++k) {
      const size_t i = got[k].data.u64;
      ::close(fds[i]);  // also takes it out of the epoll set
      --open;
      if (dial(i)) {
        ++open;
        g_idle_renewed++;
      } else {
        g_idle_failed++;
      }
    }
    // A slot whose connect failed is tried again now and then.
    if (Clock::now() >= retry_at) {
      for (size_t i = 0; i < fds.size() && !g_stop_load.load(); ++i) {
        if (fds[i] < 0 && dial(i)) ++open;
      }
      retry_at = Clock::now() + milliseconds(50);
    }
    g_idle_open = open;
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  ::close(ep);
}

struct Peak {
  std::atomic<long> rss_kib{0};
  std::atomic<int> threads{0};
};

void sample_server(int pid, Peak *peak) {
  while (!g_stop_load.load()) {
    peak->rss_kib = std::max(peak->rss_kib.load(), rel::resident_kib_of(pid));
    peak->threads = std::max(peak->threads.load(), rel::thread_count_of(pid));
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// The good client: `repeat` downloads of duration_ms; every one must succeed.
double good_downloads(int port, const Options &o, const char *phase) {
  std::vector<double> rates;
  for (int i = 0; i < o.repeat; ++i) {
    const double r = kestrum_download("127.0.0.1", port, o.duration_ms);
    check(r > 0,
          std::string(phase) + " download " + std::to_string(i + 1) + " failed: " + kestrum_last_error());
    rates.push_back(r);
  }
  return median(rates);
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--server") o.server = argv[i + 1];
    if (k == "--idle") o.idle = std::max(0, std::atoi(argv[i + 1]));
    if (k == "--idle-spread") o.idle_spread = std::max(0, std::atoi(argv[i + 1]));
    if (k == "--never-read") o.never_read = std::atoi(argv[i + 1]);
    if (k == "--repeat") o.repeat = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--duration-ms") o.duration_ms = std::max(100, std::atoi(argv[i + 1]));
    if (k == "--flood-rate") o.flood_rate = std::max(0, std::atoi(argv[i + 1]));
    if (k == "--garbage-rate") o.garbage_rate = std::max(0, std::atoi(argv[i + 1]));
  }
  return o;
}

std::string last_line_with(const std::string &path, const char *needle) {
  std::ifstream in(path);
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) found = line;
  }
  return found;
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.server.empty()) {
    std::fprintf(stderr, "usage: reliability_hostile_load --server PATH [--idle N] [--never-read N]\n");
    return 2;
  }
  // Room for the idle connections on our side; the server's side is raised by whoever starts us.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  // The server binds it itself: a port free a moment ago.
  const int port = UnusedPort().release();
  const std::string log_path = "/tmp/kestrum-hostile-load-" + std::to_string(getpid()) + ".log";
  const pid_t pid = fork();
  if (pid == 0) {
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) ::dup2(log, 2);
    const std::string port_text = std::to_string(port);
    // The default configuration: the limits are what a new user gets.
    execl(o.server.c_str(), o.server.c_str(), "--bind", "127.0.0.1", "--port", port_text.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  // Wait (bounded) until the server listens.
  int probe = -1;
  for (int i = 0; i < 100 && probe < 0; ++i) {
    probe = connect_to(port);
    if (probe < 0) std::this_thread::sleep_for(milliseconds(50));
  }
  if (probe < 0) {
    std::printf("hostile-load: the server did not start\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 2;
  }
  ::close(probe);

  kestrum_init();
  const double ping_unloaded = kestrum_ping("127.0.0.1", port, 10);
  const double unloaded = good_downloads(port, o, "unloaded");
  std::this_thread::sleep_for(milliseconds(300));
  const long rss_before = rel::resident_kib_of(pid);
  const int threads_before = rel::thread_count_of(pid);

  // --- the load ---
  const auto load_start = Clock::now();
  std::vector<uint32_t> idle_sources(static_cast<size_t>(o.idle), loopback(0, 0, 2));
  for (int i = 0; i < o.idle_spread; ++i) idle_sources.push_back(loopback(0, 1, 1 + i % kSpreadSources));
  int idle_open = -1;
  std::thread holder(hold_idle, port, idle_sources, &idle_open);
  std::vector<int> held;
  int never_read_open = 0;
  for (int i = 0; i < o.never_read; ++i) {
    const int s = connect_to(port, loopback(0, 0, 3));
    if (s >= 0 && ::send(s, "D", 1, MSG_NOSIGNAL) == 1) {
      held.push_back(s);
      ++never_read_open;
    } else if (s >= 0) {
      ::close(s);
    }
  }
  Peak peak;
  std::thread sampler(sample_server, pid, &peak);
  std::thread flooder(flood, port, o.flood_rate);
  std::thread garbler(garbage, port, o.garbage_rate, 7);
  // Until every idle connection has been opened once (bounded), then a moment for the flood to build up.
  for (int i = 0; i < 600 && g_idle_open.load() < static_cast<int>(idle_sources.size()); ++i)
    std::this_thread::sleep_for(milliseconds(50));
  const int idle_reached = g_idle_open.load();
  std::this_thread::sleep_for(milliseconds(500));
  const double ping_loaded = kestrum_ping("127.0.0.1", port, 10);
  const std::string ping_loaded_error = ping_loaded >= 0 ? "" : kestrum_last_error();
  const double loaded = good_downloads(port, o, "loaded");
  // Past the server's command time limit the idle hosts renew their places: measure then too.
  while (Clock::now() - load_start < milliseconds(kMinLoadMs)) std::this_thread::sleep_for(milliseconds(50));
  const double ping_renewing = kestrum_ping("127.0.0.1", port, 10);
  const std::string ping_renewing_error = ping_renewing >= 0 ? "" : kestrum_last_error();
  const int idle_at_end = g_idle_open.load();
  const int server_alive_under_load = waitpid(pid, nullptr, WNOHANG) == 0;
  g_stop_load = true;
  holder.join();
  flooder.join();
  garbler.join();
  sampler.join();
  const double load_s = std::chrono::duration<double>(Clock::now() - load_start).count();
  const uint64_t flooded = g_flood.load();
  for (int s : held) ::close(s);

  // A flood as fast as one thread can connect, for the record and not checked: it shows how many
  // connections a second the server takes in, and what a good client's connection then waits.
  std::this_thread::sleep_for(milliseconds(500));
  g_stop_load = false;
  const uint64_t flood_before = g_flood.load();
  const auto sat_start = Clock::now();
  std::thread saturator(flood, port, 1000000);  // from 127.0.0.4, as before
  std::this_thread::sleep_for(milliseconds(1500));
  const auto ping_start = Clock::now();
  const double ping_saturated = kestrum_ping("127.0.0.1", port, 3);
  const double ping_saturated_call_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - ping_start).count();
  g_stop_load = true;
  saturator.join();
  const double sat_rate = static_cast<double>(g_flood.load() - flood_before) /
                          std::chrono::duration<double>(Clock::now() - sat_start).count();

  // The server gives its connection threads back once the clients are gone (bounded wait).
  int threads_after = rel::thread_count_of(pid);
  for (int i = 0; i < 200 && threads_after > threads_before; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    threads_after = rel::thread_count_of(pid);
  }
  std::this_thread::sleep_for(milliseconds(300));
  const long rss_after = rel::resident_kib_of(pid);
  const double after = kestrum_download("127.0.0.1", port, o.duration_ms);

  kill(pid, SIGTERM);
  int status = -1;
  bool exited = false;
  for (int i = 0; i < 200 && !exited; ++i) {
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(milliseconds(50));
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::string stopped = last_line_with(log_path, "stopped after");
  std::remove(log_path.c_str());
  unsigned long long accepted = 0, rejected = 0, evicted = 0;
  const size_t at = stopped.find("stopped after");
  if (at != std::string::npos)
    std::sscanf(stopped.c_str() + at, "stopped after %llu connections (%llu streams refused, %llu", &accepted,
                &rejected, &evicted);

  const double share = unloaded > 0 ? loaded / unloaded : 0;
  std::printf(
      "hostile-load: load for %.1f s: %d idle connections (%d from 127.0.0.2, %d from %d addresses), %d open "
      "at once, %d at the end, %llu reopened after the server closed them (%llu attempts failed); %d "
      "downloads never read; %llu connect-and-close (%llu attempts failed); %llu garbage connections\n",
      load_s, idle_open, o.idle, o.idle_spread, kSpreadSources, idle_reached, idle_at_end,
      static_cast<unsigned long long>(g_idle_renewed.load()),
      static_cast<unsigned long long>(g_idle_failed.load()), never_read_open,
      static_cast<unsigned long long>(flooded), static_cast<unsigned long long>(g_flood_failed.load()),
      static_cast<unsigned long long>(g_garbage.load()));
  std::printf(
      "hostile-load: good client download (median of %d x %d ms): unloaded %.1f Mbit/s, loaded %.1f Mbit/s, "
      "ratio %.2f (at least %.2f); after the load %.1f Mbit/s\n",
      o.repeat, o.duration_ms, unloaded, loaded, share, kMinLoadedShare, after);
  std::printf(
      "hostile-load: good client ping (mean of 10 samples): unloaded %.3f ms, loaded %.3f ms, while the idle "
      "hosts renew %.3f ms\n",
      ping_unloaded, ping_loaded, ping_renewing);
  std::printf(
      "hostile-load: saturating flood (a figure, not checked): %.0f connect-and-close per second; a good "
      "ping then took %.0f ms per sample (%s)\n",
      sat_rate, ping_saturated_call_ms / 3, ping_saturated >= 0 ? "answered" : kestrum_last_error());
  std::printf(
      "hostile-load: server RSS %ld KiB before, %ld KiB peak under load (at most %ld), %ld KiB after; "
      "threads "
      "%d before, %d peak (at most %d), %d after\n",
      rss_before, peak.rss_kib.load(), kMaxRssKib, rss_after, threads_before, peak.threads.load(),
      kMaxThreads, threads_after);
  std::printf(
      "hostile-load: server connections accepted %llu, streams refused %llu, pending evicted %llu (default "
      "limits); exit status %d\n",
      accepted, rejected, evicted, exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  check(server_alive_under_load, "the server died under load");
  check(ping_unloaded > 0, "the unloaded ping failed");
  check(ping_loaded > 0, "the loaded ping failed: " + ping_loaded_error);
  check(ping_renewing > 0, "the ping while the idle hosts renew failed: " + ping_renewing_error);
  check(idle_reached == static_cast<int>(idle_sources.size()), "not every idle connection could be opened");
  check(share >= kMinLoadedShare, "the loaded rate fell below its share of the unloaded rate");
  check(after > 0, "the server did not serve after the load");
  check(peak.rss_kib.load() <= kMaxRssKib, "server memory under load exceeded 128 MiB");
  check(peak.threads.load() <= kMaxThreads, "the server ran more than 16 threads under load");
  check(rss_after <= rss_before + kRssAfterSlackKib, "server memory stayed high after the load");
  check(threads_after <= threads_before, "the server kept stream threads after the load");
  check(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "the server did not stop cleanly on SIGTERM");
  check(accepted > 0, "no accepted count in the server's stop line");
  std::printf("hostile-load: %s\n", failures == 0 ? "PASS" : "FAIL");
  return failures == 0 ? 0 : 1;
}
