// kestrum-server in-process: the three commands, many clients at once, and every kind of misbehaving
// client, each followed by proof that well-behaved clients are still served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "running_server.h"
#include "server.h"
#include "test_client.h"

namespace {

constexpr int kMiB = 1 << 20;

class ServerFixture : public RunningServer {
 protected:
  // Loopback only, an ephemeral port, and limits short enough for a fast suite.
  static ServerConfig loopback() {
    ServerConfig c;
    c.bind = "127.0.0.1";
    c.port = 0;
    c.command_timeout_ms = 150;
    c.rate_window_ms = 150;
    c.stats = true;
    return c;
  }

  // The byte count a transfer line reports: "<kind> <peer>: N bytes ...".
  static uint64_t logged_bytes(const std::string &line) {
    const size_t at =
        line.find(": ", line.find(" from ") != std::string::npos ? line.find(" from ") : line.find(" to "));
    if (at == std::string::npos) return 0;
    return std::strtoull(line.c_str() + at + 2, nullptr, 10);
  }
};

using ServerCommands = ServerFixture;
using ServerConcurrency = ServerFixture;
using ServerLimits = ServerFixture;
using ServerNetwork = ServerFixture;
using ServerLog = ServerFixture;

TEST_F(ServerCommands, PingEchoesTheProbeHoweverItIsSplit) {
  ServerConfig config = loopback();
  // Nine pieces 15 ms apart take 120 ms when sleeps are punctual; under Wine or on a busy machine they
  // took longer than the fixture's 150 ms command limit, which is not what this test is about.
  config.command_timeout_ms = 2000;
  ASSERT_NO_FATAL_FAILURE(start(config));
  // Piece sizes of the 9-byte probe, each piece its own segment.
  const std::vector<std::vector<int>> splits = {{9}, {1, 8}, {5, 4}, {1, 3, 5}, {1, 1, 1, 1, 1, 1, 1, 1, 1}};
  for (size_t i = 0; i < splits.size(); ++i) {
    SCOPED_TRACE("split " + std::to_string(i));
    unsigned char probe[9] = {'P'};
    for (int k = 1; k < 9; ++k) probe[k] = static_cast<unsigned char>(i * 31 + static_cast<size_t>(k) * 7);
    Client c = dial("127.0.0.1", port_);
    ASSERT_TRUE(c.ok());
    int at = 0;
    for (int piece : splits[i]) {
      if (at > 0) sleep_ms(15);
      ASSERT_TRUE(c.send_all(probe + at, piece));
      at += piece;
    }
    unsigned char reply[8] = {};
    ASSERT_TRUE(c.recv_exact(reply, sizeof reply));
    EXPECT_EQ(0, std::memcmp(reply, probe + 1, sizeof reply));
  }
  EXPECT_TRUE(eventually([&] { return stats().pings == splits.size(); }));
  EXPECT_EQ(stats().dropped, 0u);
}

// After its answer a ping connection waits for the client's close, reading away anything more it sends,
// and goes as soon as the close comes, long before the command limit would end it.
TEST_F(ServerCommands, AnsweredPingLeavesWhenTheClientCloses) {
  ServerConfig config = loopback();
  config.command_timeout_ms = 30000;
  ASSERT_NO_FATAL_FAILURE(start(config));
  struct Case {
    const char *name;
    int extra_bytes;  // sent after the reply arrived
    bool reset;       // the client resets instead of closing
  };
  const Case cases[] = {
      {"orderly close", 0, false}, {"more bytes, then a close", 8 * kMiB, false}, {"reset", 0, true}};
  uint64_t pings = 0;
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = dial("127.0.0.1", port_);
    ASSERT_TRUE(c.ok());
    const unsigned char probe[9] = {'P', 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(c.send_all(probe, sizeof probe));
    unsigned char reply[8] = {};
    ASSERT_TRUE(c.recv_exact(reply, sizeof reply));
    ++pings;
    // Past the reply the connection is still the server's until the client lets go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stats().pending, 1u);
    if (tc.extra_bytes > 0) {
      const std::vector<unsigned char> more(static_cast<size_t>(tc.extra_bytes), 'x');
      // More than the two ends' buffers hold unless the server reads it away.
      ASSERT_TRUE(c.send_all(more.data(), tc.extra_bytes));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(stats().pending, 1u);
    }
    if (tc.reset) {
      c.reset();
    } else {
      c.close();
    }
    EXPECT_TRUE(eventually([&] { return stats().pending == 0; }));
  }
  EXPECT_EQ(stats().pings, pings);
  EXPECT_EQ(stats().dropped, 0u);
}

TEST_F(ServerCommands, DownloadStreamsUntilTheClientCloses) {
  ServerConfig config = loopback();
  config.rate_window_ms = 2000;  // a client descheduled for a moment is not what this test is about
  ASSERT_NO_FATAL_FAILURE(start(config));
  uint64_t received = 0;
  {
    Client c = dial("127.0.0.1", port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send_all("D", 1));
    std::vector<unsigned char> buf(256 * 1024);
    bool varied = false;
    while (received < 8u * kMiB) {
      const int n = c.recv_some(buf.data(), static_cast<int>(buf.size()));
      ASSERT_GT(n, 0) << "after " << received << " bytes";
      for (int k = 1; k < n && !varied; ++k) varied = buf[static_cast<size_t>(k)] != buf[0];
      received += static_cast<uint64_t>(n);
    }
    EXPECT_TRUE(varied) << "the payload is one repeated byte";
  }
  ASSERT_TRUE(eventually([&] { return stats().downloads == 1; }));
  const uint64_t sent = stats().bytes_sent;
  EXPECT_GE(sent, received);
  const std::string line = line_with("download to 127.0.0.1:");
  EXPECT_EQ(logged_bytes(line), sent) << line;
  EXPECT_NE(line.find("(client closed)"), std::string::npos) << line;
}

TEST_F(ServerCommands, UploadCountsEveryByteReceived) {
  ServerConfig config = loopback();
  config.rate_window_ms = 2000;  // a client descheduled for a moment is not what this test is about
  ASSERT_NO_FATAL_FAILURE(start(config));
  const int total = 3 * kMiB + 12345;
  {
    Client c = dial("127.0.0.1", port_);
    ASSERT_TRUE(c.ok());
    std::vector<unsigned char> payload(300000, 0xa5);
    // The command and the first payload bytes in one segment, then pieces of very different sizes.
    std::vector<unsigned char> first(1000, 0x5a);
    first[0] = 'U';
    ASSERT_TRUE(c.send_all(first.data(), static_cast<int>(first.size())));
    int sent = static_cast<int>(first.size()) - 1;
    const int pieces[] = {1, 65536, 300000, 7};
    for (int k = 0; sent < total; ++k) {
      const int n = std::min(pieces[k % 4], total - sent);
      ASSERT_TRUE(c.send_all(payload.data(), n));
      sent += n;
    }
  }
  ASSERT_TRUE(eventually([&] { return stats().uploads == 1; }));
  EXPECT_EQ(stats().bytes_received, static_cast<uint64_t>(total));
  const std::string line = line_with("upload from 127.0.0.1:");
  EXPECT_EQ(logged_bytes(line), static_cast<uint64_t>(total)) << line;
  EXPECT_NE(line.find("(client closed)"), std::string::npos) << line;
}

TEST_F(ServerConcurrency, FiftyClientsPingWhileADownloadRuns) {
  ServerConfig config = loopback();
  config.rate_window_ms = 30000;  // the download is only read now and then
  // Fifty client threads on two cores (under Wine, slower still) may be descheduled between connect and
  // probe for longer than the fixture's 150 ms command limit, which the misbehaviour tests need short;
  // this test is about answering everyone, so it has the server's default limit.
  config.command_timeout_ms = ServerConfig{}.command_timeout_ms;
  ASSERT_NO_FATAL_FAILURE(start(config));
  Client download = dial("127.0.0.1", port_);
  ASSERT_TRUE(download.ok());
  ASSERT_TRUE(download.send_all("D", 1));

  constexpr int kClients = 50;
  constexpr int kPingsEach = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < kPingsEach; ++k) {
        if (ping("127.0.0.1", port_)) answered++;
      }
    });
  }
  std::vector<unsigned char> buf(64 * 1024);
  EXPECT_TRUE(download.recv_exact(buf.data(), static_cast<int>(buf.size())));
  for (std::thread &t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kPingsEach);
  EXPECT_TRUE(download.recv_exact(buf.data(), static_cast<int>(buf.size())));
  EXPECT_TRUE(eventually([&] { return stats().pings == kClients * kPingsEach; }));
}

// A client that breaks the protocol one way or another. The server must end its connection by itself
// within its short limits, and serve a well-behaved client both meanwhile and afterwards.
struct Misbehaviour {
  const char *name;
  void (*act)(Client &c);
  uint64_t dropped;  // how many connections the server counts as dropped for a missing or bad command
};

void send_bytes(Client &c, const std::string &bytes) {
  ASSERT_TRUE(c.send_all(bytes.data(), static_cast<int>(bytes.size())));
}

void send_upload(Client &c, int payload) {
  std::vector<unsigned char> buf(static_cast<size_t>(payload) + 1, 0x33);
  buf[0] = 'U';
  ASSERT_TRUE(c.send_all(buf.data(), static_cast<int>(buf.size())));
}

const Misbehaviour kMisbehaviours[] = {
    {"UnknownCommand", [](Client &c) { send_bytes(c, "X"); }, 1},
    {"NoCommand", [](Client &) {}, 1},
    {"HalfAProbe", [](Client &c) { send_bytes(c, std::string("P\x01\x02\x03", 4)); }, 1},
    {"ResetMidDownload",
     [](Client &c) {
       send_bytes(c, "D");
       std::vector<unsigned char> buf(256 * 1024);
       ASSERT_TRUE(c.recv_exact(buf.data(), static_cast<int>(buf.size())));
       c.reset();
     },
     0},
    {"ResetMidUpload",
     [](Client &c) {
       send_upload(c, kMiB);
       c.reset();
     },
     0},
    {"NeverReadsItsDownload", [](Client &c) { send_bytes(c, "D"); }, 0},
    {"StopsFeedingItsUpload", [](Client &c) { send_upload(c, 64 * 1024); }, 0},
    // A byte now and then is far below the minimum rate: the stream ends at its window's end even though
    // bytes keep arriving.
    {"TricklesItsUpload",
     [](Client &c) {
       send_bytes(c, "U");
       for (int i = 0; i < 100 && c.send_all("u", 1); ++i) sleep_ms(20);
     },
     0},
};

class MisbehavingClient : public ServerFixture, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(MisbehavingClient, IsEndedAndOthersAreStillServed) {
  ASSERT_NO_FATAL_FAILURE(start(loopback()));
  Client bad = dial("127.0.0.1", port_);
  ASSERT_TRUE(bad.ok());
  ASSERT_NO_FATAL_FAILURE(GetParam().act(bad));

  EXPECT_TRUE(ping("127.0.0.1", port_)) << "while the bad client is there";
  EXPECT_TRUE(eventually([&] { return stats().active == 0; })) << "the server kept the bad connection";
  if (bad.ok()) {
    EXPECT_TRUE(bad.server_closes_within(kClientWaitMs));
  }
  EXPECT_TRUE(ping("127.0.0.1", port_)) << "after the bad client";
  EXPECT_EQ(stats().dropped, GetParam().dropped);
}

INSTANTIATE_TEST_SUITE_P(ServerMisbehaving, MisbehavingClient, ::testing::ValuesIn(kMisbehaviours),
                         [](const ::testing::TestParamInfo<Misbehaviour> &p) { return p.param.name; });

// Pending connections: a host that fills every place only ever pushes out its own oldest connection; a
// newcomer from a quiet address is served.
struct PendingCase {
  const char *name;
  int max_pending;
  int per_source;
  int hog_connections;  // idle connections from 127.0.0.2, in order
  int hog_evicted;      // how many of the hog's oldest the server closes
};

class PendingFairness : public ServerFixture, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingFairness, TheOldestOfTheLargestSourceMakesWay) {
  const PendingCase &tc = GetParam();
  ServerConfig config = loopback();
  config.max_pending = tc.max_pending;
  config.max_pending_per_source = tc.per_source;
  config.command_timeout_ms = 10000;  // the hog keeps its places for the whole test
  ASSERT_NO_FATAL_FAILURE(start(config));

  std::vector<Client> hog;
  for (int i = 0; i < tc.hog_connections; ++i) {
    hog.push_back(dial("127.0.0.1", port_, "127.0.0.2"));
    ASSERT_TRUE(hog.back().ok()) << "connection " << i;
    // One at a time, so that the server's order of arrival is ours.
    ASSERT_TRUE(eventually([&] { return stats().connections == static_cast<uint64_t>(i + 1); }));
  }
  ASSERT_TRUE(eventually([&] { return stats().evicted == static_cast<uint64_t>(tc.hog_evicted); }));
  // The newcomer from a quiet source: answered, at the cost of the hog's oldest when the server is full.
  EXPECT_TRUE(ping("127.0.0.1", port_, "127.0.0.1"));
  const bool full = tc.hog_connections - tc.hog_evicted >= tc.max_pending;
  const int evicted = tc.hog_evicted + (full ? 1 : 0);
  EXPECT_EQ(stats().evicted, static_cast<uint64_t>(evicted));
  for (int i = 0; i < evicted; ++i) {
    EXPECT_TRUE(hog[static_cast<size_t>(i)].server_closes_within(kClientWaitMs)) << "hog connection " << i;
  }
  EXPECT_TRUE(eventually([&] {
    return stats().pending == static_cast<uint64_t>(tc.hog_connections - evicted);
  })) << "the server closed more than the oldest";
  // The hog itself is not locked out either: its newest connection is served in turn.
  EXPECT_TRUE(ping("127.0.0.1", port_, "127.0.0.2"));
}

const PendingCase kPendingCases[] = {
    {"AllPlacesTaken", 4, 4, 4, 0},
    {"SourceAtItsShare", 100, 3, 5, 2},
};

INSTANTIATE_TEST_SUITE_P(ServerLimits, PendingFairness, ::testing::ValuesIn(kPendingCases),
                         [](const ::testing::TestParamInfo<PendingCase> &p) { return p.param.name; });

// Every place taken by sources of one connection each: the one that has waited longest makes way, never
// a younger one and never the newcomer.
TEST_F(ServerLimits, WhenEverySourceHoldsOneTheOldestPendingMakesWay) {
  ServerConfig config = loopback();
  config.max_pending = 4;
  config.max_pending_per_source = 4;
  config.command_timeout_ms = 10000;
  ASSERT_NO_FATAL_FAILURE(start(config));
  std::vector<Client> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(dial("127.0.0.1", port_, "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(idle.back().ok());
    ASSERT_TRUE(eventually([&] { return stats().connections == static_cast<uint64_t>(i + 1); }));
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("newcomer " + std::to_string(i));
    EXPECT_TRUE(ping("127.0.0.1", port_, "127.0.0." + std::to_string(10 + i)));
    EXPECT_EQ(stats().evicted, static_cast<uint64_t>(i + 1));
    EXPECT_TRUE(idle[static_cast<size_t>(i)].server_closes_within(kClientWaitMs));
    // The answered ping leaves as its client closes; one more idle source fills its place, the youngest.
    ASSERT_TRUE(eventually([&] { return stats().pending == 3; }));
    idle.push_back(dial("127.0.0.1", port_, "127.0.0." + std::to_string(20 + i)));
    ASSERT_TRUE(eventually([&] { return stats().pending == 4; }));
  }
  for (size_t i = 2; i < idle.size(); ++i) EXPECT_FALSE(idle[i].server_closes_within(100)) << "idle " << i;
}

// Streams: past the per-source or the total limit a new stream is closed at once; the running ones go on.
struct StreamCapCase {
  const char *name;
  int max_streams;
  int per_source;
  bool other_source_served;  // a download from another address while the first runs
};

class StreamCaps : public ServerFixture, public ::testing::WithParamInterface<StreamCapCase> {};

TEST_P(StreamCaps, ANewStreamPastALimitIsClosedAtOnce) {
  const StreamCapCase &tc = GetParam();
  ServerConfig config = loopback();
  config.max_streams = tc.max_streams;
  config.max_streams_per_source = tc.per_source;
  config.rate_window_ms = 10000;
  ASSERT_NO_FATAL_FAILURE(start(config));
  std::vector<unsigned char> buf(kMiB);
  Client first = dial("127.0.0.1", port_, "127.0.0.2");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.send_all("D", 1));
  ASSERT_TRUE(first.recv_exact(buf.data(), kMiB));

  Client again = dial("127.0.0.1", port_, "127.0.0.2");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.send_all("D", 1));
  EXPECT_TRUE(again.server_closes_within(kClientWaitMs));
  EXPECT_TRUE(eventually([&] { return stats().rejected == 1; }));
  EXPECT_EQ(stats().refused_per_source + stats().refused_full, 1u);

  Client other = dial("127.0.0.1", port_, "127.0.0.1");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.send_all("D", 1));
  EXPECT_EQ(other.recv_exact(buf.data(), kMiB), tc.other_source_served);
  EXPECT_TRUE(ping("127.0.0.1", port_, "127.0.0.2")) << "pings take no stream";
  ASSERT_TRUE(first.recv_exact(buf.data(), kMiB)) << "the running stream was disturbed";
}

const StreamCapCase kStreamCapCases[] = {
    {"PerSource", 4, 1, true},
    {"Total", 1, 4, false},
};

INSTANTIATE_TEST_SUITE_P(ServerLimits, StreamCaps, ::testing::ValuesIn(kStreamCapCases),
                         [](const ::testing::TestParamInfo<StreamCapCase> &p) { return p.param.name; });

// A full table: a newcomer from a quiet source takes the slot of the oldest stream of the source holding
// the most, and that stream ends with a reset (an orderly close would read as a finished measurement);
// the reclaimed source's reopened stream is then refused, and everyone else streams on.
TEST_F(ServerLimits, AFullTableReclaimsTheOldestStreamOfTheLargestSource) {
  ServerConfig config = loopback();
  config.max_streams = 3;
  config.max_streams_per_source = 2;
  config.rate_window_ms = 10000;
  ASSERT_NO_FATAL_FAILURE(start(config));
  std::vector<unsigned char> buf(kMiB);
  auto download_from = [&](const char *from) {
    Client c = dial("127.0.0.1", port_, from);
    EXPECT_TRUE(c.ok() && c.send_all("D", 1) && c.recv_exact(buf.data(), kMiB)) << from;
    return c;
  };
  Client oldest = download_from("127.0.0.2");
  Client second = download_from("127.0.0.2");
  Client other = download_from("127.0.0.3");
  ASSERT_EQ(stats().streams, 3u);

  Client newcomer = download_from("127.0.0.4");
  EXPECT_EQ(stats().reclaimed, 1u);
  EXPECT_TRUE(oldest.server_resets_within(kClientWaitMs)) << "the reclaimed stream did not end with a reset";

  // 127.0.0.2 now holds one, as does everyone: its reopened stream is refused, and with a reset too.
  Client again = dial("127.0.0.1", port_, "127.0.0.2");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.send_all("D", 1));
  EXPECT_TRUE(again.server_resets_within(kClientWaitMs));
  EXPECT_TRUE(eventually([&] { return stats().refused_full == 1; }));
  EXPECT_EQ(stats().rejected, 1u);
  for (Client *c : {&second, &other, &newcomer}) EXPECT_TRUE(c->recv_exact(buf.data(), kMiB));
  EXPECT_EQ(stats().streams, 3u);
  stop();
  EXPECT_FALSE(line_with("(slot reclaimed for a newcomer)").empty());
}

// A source whose stream was dropped below the minimum rate waits out its penalty before it gets another;
// other sources do not.
TEST_F(ServerLimits, ASourceDroppedTooSlowWaitsBeforeItsNextStream) {
  ServerConfig config = loopback();
  config.slow_penalty_ms = 1500;
  ASSERT_NO_FATAL_FAILURE(start(config));
  Client silent = dial("127.0.0.1", port_, "127.0.0.2");
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(silent.send_all("U", 1));  // an upload that sends nothing: dropped at its first window's end
  EXPECT_TRUE(silent.server_closes_within(kClientWaitMs));
  ASSERT_TRUE(eventually([&] { return stats().too_slow == 1; }));

  std::vector<unsigned char> buf(kMiB);
  Client barred = dial("127.0.0.1", port_, "127.0.0.2");
  ASSERT_TRUE(barred.ok());
  ASSERT_TRUE(barred.send_all("D", 1));
  EXPECT_TRUE(barred.server_closes_within(kClientWaitMs));
  EXPECT_EQ(stats().refused_penalty, 1u);
  {
    Client other = dial("127.0.0.1", port_, "127.0.0.3");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.send_all("D", 1));
    EXPECT_TRUE(other.recv_exact(buf.data(), kMiB)) << "another source was barred too";
  }
  EXPECT_TRUE(eventually(
      [&] {
        Client again = dial("127.0.0.1", port_, "127.0.0.2");
        return again.ok() && again.send_all("D", 1) && again.recv_exact(buf.data(), kMiB);
      },
      4000))
      << "the penalty did not end";
  EXPECT_EQ(stats().rejected, stats().refused_penalty);
}

class StreamLimit : public ServerFixture, public ::testing::WithParamInterface<char> {};

TEST_P(StreamLimit, EndsAStreamAtItsMaximumLength) {
  ServerConfig config = loopback();
  config.max_stream_seconds = 1;
  config.rate_window_ms = 10000;
  ASSERT_NO_FATAL_FAILURE(start(config));
  Client c = dial("127.0.0.1", port_);
  ASSERT_TRUE(c.ok());
  const char command = GetParam();
  ASSERT_TRUE(c.send_all(&command, 1));
  constexpr int kWithinMs = 4000;
  if (command == 'D') {
    EXPECT_TRUE(c.server_closes_within(kWithinMs));
  } else {
    // The server stops reading and closes; the client's sends then fail.
    std::vector<unsigned char> block(64 * 1024, 0x11);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWithinMs);
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
      refused = !c.send_all(block.data(), static_cast<int>(block.size()));
    }
    EXPECT_TRUE(refused);
  }
  EXPECT_TRUE(eventually([&] { return !line_with("(max stream length reached)").empty(); }));
}

INSTANTIATE_TEST_SUITE_P(ServerLimits, StreamLimit, ::testing::Values('D', 'U'),
                         [](const ::testing::TestParamInfo<char> &p) {
                           return std::string(p.param == 'D' ? "Download" : "Upload");
                         });

TEST_F(ServerLimits, StopIsPromptWithAThousandStuckClients) {
  ServerConfig config = loopback();
  config.max_pending = 2000;
  config.max_pending_per_source = 2000;
  config.command_timeout_ms = 30000;
  config.rate_window_ms = 30000;
  ASSERT_NO_FATAL_FAILURE(start(config));

  constexpr int kIdle = 1000;
  std::vector<Client> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(dial("127.0.0.1", port_));
    ASSERT_TRUE(idle.back().ok()) << "connection " << i;
  }
  Client never_reads = dial("127.0.0.1", port_);
  ASSERT_TRUE(never_reads.ok());
  ASSERT_TRUE(never_reads.send_all("D", 1));
  Client never_sends = dial("127.0.0.1", port_);
  ASSERT_TRUE(never_sends.ok());
  ASSERT_TRUE(never_sends.send_all("U", 1));
  ASSERT_TRUE(eventually([&] { return stats().active == kIdle + 2; }, 30000));
  EXPECT_TRUE(ping("127.0.0.1", port_));

  const auto t0 = std::chrono::steady_clock::now();
  stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The server promises well under a second; the slack is for a busy machine.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(idle.front().server_closes_within(kClientWaitMs));
  EXPECT_TRUE(never_sends.server_closes_within(kClientWaitMs));
}

TEST_F(ServerNetwork, ListensOnIPv4AndIPv6ByDefault) {
  ServerConfig config = loopback();
  config.bind = "";
  ASSERT_NO_FATAL_FAILURE(start(config));
  EXPECT_TRUE(ping("127.0.0.1", port_));
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_TRUE(ping("::1", port_));
}

TEST_F(ServerNetwork, ServesOnTheIPv6LoopbackOnly) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  for (const char *bind : {"::1", "[::1]"}) {
    SCOPED_TRACE(bind);
    ServerConfig config = loopback();
    config.bind = bind;
    ASSERT_NO_FATAL_FAILURE(start(config));
    EXPECT_TRUE(ping("::1", port_));
    EXPECT_FALSE(ping("127.0.0.1", port_));
    stop();
  }
}

TEST_F(ServerNetwork, StartFailsWithAReason) {
  ASSERT_NO_FATAL_FAILURE(start(loopback()));
  struct Case {
    const char *name;
    void (*edit)(ServerConfig &c, int busy_port);
  };
  const Case cases[] = {
      {"port in use", [](ServerConfig &c, int busy) { c.port = busy; }},
      {"address not on this machine", [](ServerConfig &c, int) { c.bind = "192.0.2.1"; }},  // TEST-NET-1
      {"not an address", [](ServerConfig &c, int) { c.bind = "1.2.3.4.5"; }},
      {"port too large", [](ServerConfig &c, int) { c.port = 65536; }},
      {"negative port", [](ServerConfig &c, int) { c.port = -1; }},
      {"no streams allowed", [](ServerConfig &c, int) { c.max_streams = 0; }},
      {"no streams per source", [](ServerConfig &c, int) { c.max_streams_per_source = 0; }},
      {"negative pending limit", [](ServerConfig &c, int) { c.max_pending = -1; }},
      {"no command time", [](ServerConfig &c, int) { c.command_timeout_ms = 0; }},
      {"no stream time", [](ServerConfig &c, int) { c.max_stream_seconds = 0; }},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerConfig config = loopback();
    tc.edit(config, port_);
    std::string error;
    Server *s = server_start(config, &error);
    EXPECT_EQ(s, nullptr);
    server_stop(s);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(ping("127.0.0.1", port_)) << "a failed start disturbed the running server";
}

TEST_F(ServerLog, LinesAreTimestampedAndQuietSilencesThem) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    forget_lines();
    ServerConfig config = loopback();
    config.quiet = quiet;
    ASSERT_NO_FATAL_FAILURE(start(config));
    EXPECT_TRUE(ping("127.0.0.1", port_));
    {
      Client up = dial("127.0.0.1", port_);
      ASSERT_TRUE(up.ok());
      send_upload(up, 1000);
    }
    ASSERT_TRUE(eventually([&] { return stats().uploads == 1; }));
    stop();
    const std::vector<std::string> got = lines();
    if (quiet) {
      EXPECT_EQ(got.size(), 0u);
      continue;
    }
    ASSERT_EQ(got.size(), 3u);  // listening, the upload, stopped
    const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .+)");
    for (const std::string &line : got) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    EXPECT_NE(got[0].find("listening on 127.0.0.1:" + std::to_string(port_)), std::string::npos) << got[0];
    EXPECT_EQ(logged_bytes(got[1]), 1000u) << got[1];
  }
}

}  // namespace
