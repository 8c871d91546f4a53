/*
 * kestrum-delay-line: the long stretch of wire in a network path built of namespaces on one machine
 * (bench/path builds such paths with it). It runs in the path's router namespace on a TUN device into
 * which the router's policy routing sends the path's traffic; it reads each packet, holds it for the
 * one-way delay of its direction (with jitter and loss when asked) and writes it back into the device,
 * from where the router forwards it on. The rate is not its business: a token bucket on the router's
 * egress sets it, after the delay, as on a real path whose bottleneck sits behind a long haul.
 *
 *     kestrum-delay-line --tun NAME --to-server PREFIX --to-client PREFIX [options]   (see --help)
 *
 * The direction of a packet is its destination's: the server's prefixes or the client's. A packet that
 * matches neither is dropped and counted; nothing else is routed into the device.
 *
 * Speed. At 1 Gbit/s each direction of a 1500-byte path is 80,000 packets a second, one read and one
 * write each, on a machine whose two cores also run both TCP ends. So by default the device is opened
 * with a virtio header and segmentation offloads (IFF_VNET_HDR, TUNSETOFFLOAD): a TCP sender's
 * 64 KiB super-packets reach us whole, with the header saying how the kernel is to cut them, and go back
 * the same way; a super-packet is cut into wire packets only at the veth or the token bucket after us.
 * Per packet we then do a read, a copy into the store and a write, about 2,000 times a second per
 * direction at 1 Gbit/s. Most of our CPU time is the kernel's: a write into the device runs the router's
 * forwarding, the token bucket and the veth to the next namespace. --no-offload takes every wire packet
 * on its own instead; at MTU 1500 that ran out of CPU near 1.5 Gbit/s unshaped and 0.6 Gbit/s through
 * a 1 Gbit/s bucket (bench/README.md). With offloads, --loss-percent draws one coin per super-packet:
 * bench/path has the ends send wire packets one by one when it asks the delay line for loss, and
 * otherwise draws its loss with nftables after the router has cut the bursts.
 *
 * Time. Everything is on CLOCK_MONOTONIC, in nanoseconds. A packet is stamped when it is read (the
 * device's queue before that is part of the path), and written once its time has come, never before:
 * the delay set is the least a packet sees. The only wait is ppoll on the device with a timeout up to
 * the next packet due (at most 100 ms), with a timer slack of 10 us so that the wake-up is close to it.
 *
 * Memory. Each direction has a ring of --buffer-mb (64 MiB), allocated once and touched as it fills.
 * 1 Gbit/s held for 100 ms is 12.5 MB, but on a path whose token bucket sits after the delay line the
 * sender is not held to the bucket's rate before it: a sender in slow start (BBR's startup sends at
 * nearly three times the rate it has found) filled 32 MiB at 100 ms round trips. A packet that does not
 * fit is dropped and counted, as a full queue would.
 *
 * Priority. On a machine busy with other work, a wake-up can come milliseconds late; --realtime runs
 * the loop at a real-time priority, as bench/path does, which cut the packets held more than 1 ms past
 * their time from one in 25 to 40 to one in 120 to 1,300 at 1 Gbit/s (load averages of 2 to 5). The loop
 * sleeps whenever nothing is due or waiting, so the priority costs the rest of the machine only the work the
 * path brings.
 *
 * Signals. SIGTERM, SIGINT and SIGHUP are blocked except inside ppoll, which is called on every turn of
 * the loop (with no timeout while there is more to read), so a stop is seen within one turn. Packets
 * still held at the stop are dropped. Exit status: 0 after a stop, 1 when the device fails, 2 on bad
 * arguments.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "delay_line.h"
#include "option_table.h"

namespace {

using delay_line::Prefix;
using delay_line::Store;
using delay_line::Way;

constexpr const char *kProg = "kestrum-delay-line";
constexpr int64_t kMaxWaitNs = 100 * 1000 * 1000;  // the longest ppoll, whatever is held
constexpr int kReadBatch = 64;                     // reads before the loop looks at what is due again
constexpr size_t kReadBytes = 256 * 1024;          // more than a 64 KiB super-packet and its header can take
constexpr double kMaxDelayMs = 10000.0;
// sizeof(struct virtio_net_hdr), the header in front of each packet with offloads on: <linux/virtio_net.h>
// does not compile as C++ (a member named "class"), and we only carry the header through untouched.
constexpr size_t kVnetHeaderBytes = 10;

volatile std::sig_atomic_t g_stop;
void on_signal(int) { g_stop = 1; }

struct Options {
  std::string tun;
  std::vector<Prefix> to_server, to_client;
  int64_t delay_ns[2] = {0, 0};  // [to server, to client]
  int64_t jitter_ns = 0;
  bool reorder = false;
  double loss = 0.0;
  uint64_t seed = 0;
  bool seeded = false;
  uint64_t buffer_mb = 64;
  bool offload = true;
  bool verbose = false;
  uint64_t stats_every_s = 0;
  int realtime = 0;  // SCHED_FIFO priority, 0 for none
};

constexpr size_t kHelpColumn = 26;

// The options as one table (the programs' shared reader, common/option_table.h). Milliseconds and the
// percentage are read as plain decimals and turned into nanoseconds and a fraction after the reading.
struct Given {
  double delay_ms = 0, to_server_ms = 0, to_client_ms = 0, jitter_ms = 0, loss_percent = 0;
  long long seed = 0, buffer_mb = 64, realtime = 0, stats_every_s = 0;
  bool reorder = false, no_offload = false, verbose = false;
};

std::vector<OptionRow> option_rows(Options *o, Given *g) {
  auto prefix_into = [](const char *name, std::vector<Prefix> *list) {
    return [name, list](const OptionValue &v, std::string *error) {
      Prefix p;
      if (!delay_line::parse_prefix(v.text.c_str(), &p)) {
        *error = std::string(name) + ": '" + v.text +
                 "' is not an IPv4 or IPv6 prefix (10.79.2.0/24, fd79:2::/64)";
        return false;
      }
      list->push_back(p);
      return true;
    };
  };
  return {
      help_paragraph(
          "usage: kestrum-delay-line --tun NAME --to-server PREFIX --to-client PREFIX [options]\n"),
      option("tun", 0, "NAME")
          .text(&o->tun)
          .then([o](const OptionValue &v, std::string *error) {
            if (v.text.size() >= IFNAMSIZ) {
              *error = "--tun takes a name of at most " + std::to_string(IFNAMSIZ - 1) + " characters";
              return false;
            }
            o->tun = v.text;
            return true;
          })
          .says("the TUN device to attach to (made for the run when there is none)"),
      option("to-server", 0, "PREFIX")
          .text(nullptr)
          .then(prefix_into("--to-server", &o->to_server))
          .says("a destination prefix towards the server; repeat for more"),
      option("to-client", 0, "PREFIX")
          .text(nullptr)
          .then(prefix_into("--to-client", &o->to_client))
          .says("likewise towards the client; a packet in neither is dropped"),
      option("delay-ms", 0, "MS")
          .decimal(0, kMaxDelayMs, &g->delay_ms)
          .says("one-way delay, both directions (default 0)"),
      option("to-server-ms", 0, "MS")
          .decimal(0, kMaxDelayMs, &g->to_server_ms)
          .says("one-way delay towards the server (instead of --delay-ms)"),
      option("to-client-ms", 0, "MS")
          .decimal(0, kMaxDelayMs, &g->to_client_ms)
          .says("one-way delay towards the client (instead of --delay-ms)"),
      option("jitter-ms", 0, "MS")
          .decimal(0, kMaxDelayMs, &g->jitter_ms)
          .says("each packet waits a further 0..MS, uniformly (default 0); order within\n"
                "a direction is kept: a packet waits for the one before it"),
      option("reorder").flag(&g->reorder).says("let the jitter reorder packets instead"),
      option("loss-percent", 0, "P")
          .decimal(0, 100, &g->loss_percent)
          .says("drop each packet read with probability P/100, each direction (with\n"
                "offloads a packet may be a super-packet of many segments)"),
      option("seed", 0, "N")
          .whole(0, (1LL << 62), &g->seed)
          .says("seed of loss and jitter (default: from the clock)"),
      option("buffer-mb", 0, "N")
          .whole(1, 4096, &g->buffer_mb)
          .says("memory per direction for held packets, MiB (default 64); a packet that\n"
                "does not fit is dropped"),
      option("no-offload")
          .flag(&g->no_offload)
          .says("no virtio header: every wire packet read and written on its own"),
      option("realtime", 0, "PRIO")
          .whole(1, 99, &g->realtime)
          .says("run at real-time priority PRIO (SCHED_FIFO), so that the machine's\n"
                "other work does not hold packets past their time"),
      option("verbose", 'v')
          .flag(&g->verbose)
          .says("say on stderr what it does: the set-up, and totals at the end"),
      option("stats-every", 0, "S")
          .whole(1, 3600, &g->stats_every_s)
          .says("with --verbose, totals every S seconds too"),
      option("help", 'h').ending().says("this text"),
      help_paragraph(
          "\nMS may have a fraction (0.25), up to 10000. Exit status: 0 after a stop by SIGTERM, SIGINT or\n"
          "SIGHUP, 1 when the device fails, 2 for a usage error.\n"),
  };
}

[[noreturn]] void bad_usage(const std::string &message) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", kProg, message.c_str(), kProg);
  std::exit(2);
}

Options parse_options(int argc, char **argv) {
  Options o;
  Given g;
  const std::vector<OptionRow> rows = option_rows(&o, &g);
  const OptionReading r = read_options(rows, std::vector<std::string>(argv + 1, argv + argc));
  if (r.outcome == OptionReading::Outcome::ended) {
    std::fputs(option_help(rows, kHelpColumn).c_str(), stdout);
    std::exit(0);
  }
  if (r.outcome == OptionReading::Outcome::refused) {
    bad_usage(option_error_text(r.error, [](const std::string &v) { return "'" + v + "'"; }));
  }
  if (o.tun.empty()) bad_usage("--tun is required");
  if (o.to_server.empty() || o.to_client.empty()) bad_usage("--to-server and --to-client are both required");
  const bool one_way = r.was_given("to-server-ms") || r.was_given("to-client-ms");
  if (r.was_given("delay-ms") && one_way) {
    bad_usage("--delay-ms sets both directions: give it or --to-server-ms and --to-client-ms");
  }
  if (g.reorder && g.jitter_ms == 0) bad_usage("--reorder needs --jitter-ms");
  auto ns = [](double ms) { return std::llround(ms * 1e6); };
  o.delay_ns[0] = ns(one_way ? g.to_server_ms : g.delay_ms);
  o.delay_ns[1] = ns(one_way ? g.to_client_ms : g.delay_ms);
  o.jitter_ns = ns(g.jitter_ms);
  o.reorder = g.reorder;
  o.loss = g.loss_percent / 100.0;
  o.seeded = r.was_given("seed");
  o.seed = static_cast<uint64_t>(g.seed);
  o.buffer_mb = static_cast<uint64_t>(g.buffer_mb);
  o.offload = !g.no_offload;
  o.realtime = static_cast<int>(g.realtime);
  o.verbose = g.verbose;
  o.stats_every_s = static_cast<uint64_t>(g.stats_every_s);
  return o;
}

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Attaches to (or makes) the TUN device. -1 with a message on failure.
int open_tun(const Options &o) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open /dev/net/tun: %s\n", kProg, std::strerror(errno));
    return -1;
  }
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, o.tun.c_str(), o.tun.size());
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (o.offload ? IFF_VNET_HDR : 0));
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::fprintf(stderr, "%s: cannot attach to TUN device %s: %s\n", kProg, o.tun.c_str(),
                 std::strerror(errno));
    close(fd);
    return -1;
  }
  if (o.offload) {
    int hdr = static_cast<int>(kVnetHeaderBytes);
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 || ioctl(fd, TUNSETOFFLOAD, offloads) != 0) {
      std::fprintf(stderr, "%s: cannot turn on the offloads of %s: %s (try --no-offload)\n", kProg,
                   o.tun.c_str(), std::strerror(errno));
      close(fd);
      return -1;
    }
  }
  return fd;
}

struct Counts {
  uint64_t packets = 0, bytes = 0;  // read, by direction
  uint64_t sent = 0;                // written back
  uint64_t lost = 0;                // dropped on purpose (--loss-percent)
  uint64_t full = 0;                // dropped: the ring had no room
  uint64_t failed = 0;              // the device refused the write
  int64_t late_max_ns = 0;          // the most a packet left after its time
  uint64_t late_1ms = 0;            // packets that left more than 1 ms after their time
  size_t held_max = 0;              // the most bytes held at once
};

struct Line {
  Store store;
  int64_t delay_ns = 0;
  int64_t last_due_ns = 0;
  Counts counts;
};

void print_counts(const Line lines[2], uint64_t stray, const Options &o) {
  static const char *const names[2] = {"to server", "to client"};
  for (int d = 0; d < 2; ++d) {
    const Counts &c = lines[d].counts;
    std::fprintf(
        stderr,
        "%s: %s: %llu packets (%llu bytes) read, %llu written, %llu lost, %llu dropped full, %llu refused; "
        "%zu held now, at most %zu bytes; %llu left over 1 ms late, the latest %.3f ms\n",
        kProg, names[d], static_cast<unsigned long long>(c.packets), static_cast<unsigned long long>(c.bytes),
        static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.lost),
        static_cast<unsigned long long>(c.full), static_cast<unsigned long long>(c.failed),
        lines[d].store.held_packets(), c.held_max, static_cast<unsigned long long>(c.late_1ms),
        static_cast<double>(c.late_max_ns) / 1e6);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr,
               "%s: %llu packets in neither direction dropped; CPU so far %.2f s user, %.2f s system%s\n",
               kProg, static_cast<unsigned long long>(stray),
               static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6,
               static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6,
               o.offload ? "" : " (no offload)");
}

// Writes every packet whose time has come, oldest due first across both directions. False when the
// device would block (it has no room now); the rest waits for the next turn.
bool release_due(int fd, Line lines[2], int64_t now) {
  for (;;) {
    int pick = -1;
    int64_t due[2] = {0, 0};
    const unsigned char *data[2] = {nullptr, nullptr};
    uint32_t len[2] = {0, 0};
    for (int d = 0; d < 2; ++d) {
      if (lines[d].store.next(&due[d], &data[d], &len[d]) && due[d] <= now &&
          (pick < 0 || due[d] < due[pick]))
        pick = d;
    }
    if (pick < 0) return true;
    const ssize_t n = write(fd, data[pick], len[pick]);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    Counts &c = lines[pick].counts;
    if (n < 0) {
      ++c.failed;  // a packet the kernel will not take (malformed, device down): it is lost
    } else {
      ++c.sent;
    }
    if (now - due[pick] > c.late_max_ns) c.late_max_ns = now - due[pick];
    if (now - due[pick] > 1000000) ++c.late_1ms;
    lines[pick].store.pop();
  }
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse_options(argc, argv);
  const size_t hdr = o.offload ? kVnetHeaderBytes : 0;

  Line lines[2];
  for (int d = 0; d < 2; ++d) {
    lines[d].delay_ns = o.delay_ns[d];
    if (!lines[d].store.init(static_cast<size_t>(o.buffer_mb) << 20, o.reorder)) {
      std::fprintf(stderr, "%s: cannot have %llu MiB for held packets\n", kProg,
                   static_cast<unsigned long long>(o.buffer_mb));
      return 1;
    }
  }
  std::vector<unsigned char> buf(kReadBytes);
  delay_line::Random random(
      o.seeded ? o.seed : static_cast<uint64_t>(now_ns()) ^ (static_cast<uint64_t>(getpid()) << 32));

  // The stop signals are let in only inside ppoll, so none is lost between a check and the wait.
  sigset_t stops, during_wait;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, &during_wait);
  sigdelset(&during_wait, SIGTERM);
  sigdelset(&during_wait, SIGINT);
  sigdelset(&during_wait, SIGHUP);
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // The kernel may wake a sleeper up to the slack late (50 us by default); the delays are set in tenths
  // of a millisecond at best, and 10 us costs few extra wake-ups.
  prctl(PR_SET_TIMERSLACK, 10000UL, 0UL, 0UL, 0UL);

  if (o.realtime > 0) {
    // Not fatal: without it the delays are still never short, only later when the machine is busy.
    sched_param sp{};
    sp.sched_priority = o.realtime;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) {
      std::fprintf(stderr, "%s: cannot run at real-time priority %d: %s; packets may leave late under load\n",
                   kProg, o.realtime, std::strerror(errno));
    }
  }
  const int fd = open_tun(o);
  if (fd < 0) return 1;
  if (o.verbose) {
    std::fprintf(
        stderr,
        "%s: on %s: %.3f ms towards the server, %.3f ms towards the client, jitter %.3f ms (%s), loss "
        "%.3f%%, %llu MiB per direction, %s\n",
        kProg, o.tun.c_str(), static_cast<double>(o.delay_ns[0]) / 1e6,
        static_cast<double>(o.delay_ns[1]) / 1e6, static_cast<double>(o.jitter_ns) / 1e6,
        o.reorder ? "may reorder" : "order kept", o.loss * 100.0,
        static_cast<unsigned long long>(o.buffer_mb), o.offload ? "offloads on" : "no offload");
  }

  uint64_t stray = 0;
  int rc = 0;
  bool blocked = false;  // the device refused a write for want of room: wait until it can take one
  const int64_t stats_every_ns = static_cast<int64_t>(o.stats_every_s) * 1000000000;
  int64_t next_stats = stats_every_ns > 0 ? now_ns() + stats_every_ns : INT64_MAX;
  while (!g_stop) {
    int64_t now = now_ns();
    blocked = !release_due(fd, lines, now);

    int reads = 0;
    bool failed = false;
    for (; reads < kReadBatch; ++reads) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) failed = true;
        break;
      }
      now = now_ns();
      const size_t len = static_cast<size_t>(n);
      if (len <= hdr) continue;
      const Way way = delay_line::classify(buf.data() + hdr, len - hdr, o.to_server, o.to_client);
      if (way == Way::neither) {
        ++stray;
        continue;
      }
      Line &line = lines[way == Way::to_server ? 0 : 1];
      ++line.counts.packets;
      line.counts.bytes += len - hdr;
      if (o.loss > 0.0 && random.unit() < o.loss) {
        ++line.counts.lost;
        continue;
      }
      const int64_t due =
          delay_line::due_time(now, line.delay_ns, o.jitter_ns, !o.reorder, random, &line.last_due_ns);
      unsigned char *room = line.store.push(due, static_cast<uint32_t>(len));
      if (room == nullptr) {
        ++line.counts.full;
        continue;
      }
      std::memcpy(room, buf.data(), len);
      if (line.store.ring_bytes() > line.counts.held_max) line.counts.held_max = line.store.ring_bytes();
    }
    if (failed) {
      std::fprintf(stderr, "%s: reading %s failed: %s\n", kProg, o.tun.c_str(), std::strerror(errno));
      rc = 1;
      break;
    }
    if (o.verbose && now >= next_stats) {
      print_counts(lines, stray, o);
      next_stats = now + stats_every_ns;
    }

    // Wait for the next packet to read, the next one due or a stop, whichever comes first; not at all
    // when a full batch was read (more may be waiting) or something is due already.
    int64_t wait = kMaxWaitNs;
    if (reads == kReadBatch) wait = 0;
    for (int d = 0; d < 2; ++d) {
      int64_t due = 0;
      const unsigned char *data = nullptr;
      uint32_t len = 0;
      if (!blocked && lines[d].store.next(&due, &data, &len) && due - now < wait) wait = due - now;
    }
    if (next_stats - now < wait) wait = next_stats - now;
    if (wait < 0) wait = 0;
    timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    pollfd pfd{fd, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0};
    if (ppoll(&pfd, 1, &ts, &during_wait) < 0 && errno != EINTR) {
      std::fprintf(stderr, "%s: waiting on %s failed: %s\n", kProg, o.tun.c_str(), std::strerror(errno));
      rc = 1;
      break;
    }
    if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      std::fprintf(stderr, "%s: the device %s has gone\n", kProg, o.tun.c_str());
      rc = 1;
      break;
    }
  }
  if (o.verbose) {
    print_counts(lines, stray, o);
    if (g_stop) std::fprintf(stderr, "%s: stopped\n", kProg);
  }
  close(fd);
  return rc;
}
