// kestrum-server's sessions in-process, through the protocol's test client: a measurement admitted whole
// or answered busy before any flow starts, requests refused with their reason, flows that fail their
// checks, the server's own counts and TCP figures per flow, the ends the server gives a session, clients
// that break the protocol, the minimum rate of a transfer as a whole, and the classic protocol beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "session_client.h"

namespace {

using Clock = std::chrono::steady_clock;

[[maybe_unused]] double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(net_startup(), 0); }
  void TearDown() override {
    stop();
    net_shutdown();
  }

  // Loopback, an ephemeral port, and a rate window long enough that a test client descheduled for a
  // moment on a busy machine is not what a test is about.
  static ServerConfig loopback() {
    ServerConfig c;
    c.bind = "127.0.0.1";
    c.port = 0;
    c.command_timeout_ms = 2000;
    c.rate_window_ms = 2000;
    c.stats = true;
    return c;
  }

  void start(ServerConfig config) {
    config.log = [this](const std::string &line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
    std::string error;
    server_ = server_start(config, &error);
    ASSERT_NE(server_, nullptr) << error;
    port_ = server_port(server_);
  }

  void stop() {
    server_stop(server_);
    server_ = nullptr;
  }

  ServerStats stats() const { return server_stats(server_); }

  std::string line_with(const std::string &needle) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string &line : lines_) {
      if (line.find(needle) != std::string::npos) return line;
    }
    return "";
  }

  // An admitted session from `from`; its token in *token.
  void admit(Control &c, const std::string &from, const std::vector<TransferPlan> &plan, std::string *token) {
    const Message m = request_session(c, "127.0.0.1", port_, from, plan, token);
    ASSERT_EQ(m.type, "admitted") << m.raw;
    ASSERT_EQ(token->size(), 16u);
  }

  Server *server_ = nullptr;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using ServerSession = SessionFixture;

// The whole exchange, each kind of transfer, each flow counted by both ends: an upload's server count is
// what the client sent, header payload included; a download's is what the client took (read, and left
// unread once its window was full). The server's TCP figures come with each flow.
TEST_F(ServerSession, AWholeMeasurementReportsEachFlowsCountAndTcpFigures) {
  ASSERT_NO_FATAL_FAILURE(start(loopback()));
  const std::vector<TransferPlan> plan = {{"download", 4, 1}, {"upload", 4, 1}, {"bidirectional", 2, 1}};
  Control control;
  const Message admitted = request_session(control, "127.0.0.1", port_, "127.0.0.2", plan, nullptr);
  ASSERT_EQ(admitted.type, "admitted") << admitted.raw;
  EXPECT_TRUE(std::regex_match(admitted.text("token"), std::regex("[0-9a-f]{32}"))) << admitted.raw;
  EXPECT_EQ(admitted.number("protocol"), 1);
  EXPECT_EQ(admitted.text("server").rfind("kestrum-server ", 0), 0u) << admitted.raw;
  EXPECT_EQ(admitted.number("expires_in"), 3 + 3 * 10) << "the transfers' seconds and the wait for each";
  std::string token;
  for (size_t i = 0; i < 32; i += 2)
    token += static_cast<char>(std::stoi(admitted.text("token").substr(i, 2), nullptr, 16));

  unsigned long long uploaded = 0;
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE("transfer " + std::to_string(t));
    const TransferOutcome out = run_transfer(control, "127.0.0.1", port_, "127.0.0.2", token, t,
                                             plan[static_cast<size_t>(t)], Pace{0, true});
    ASSERT_EQ(out.result.type, "transfer_result") << out.result.raw;
    EXPECT_EQ(out.result.number("transfer"), t);
    ASSERT_EQ(out.server.size(), out.flows.size()) << out.result.raw;
    for (const ClientFlow &f : out.flows) {
      const std::string direction = f.direction == 'D' ? "download" : "upload";
      SCOPED_TRACE(direction + " flow " + std::to_string(f.flow));
      const ServerFlow *s = server_flow(out, direction, f.flow);
      ASSERT_NE(s, nullptr) << out.result.raw;
      EXPECT_TRUE(f.opened && !f.cut);
      EXPECT_GT(f.bytes, 0u);
      EXPECT_EQ(s->bytes, f.bytes);
      EXPECT_EQ(s->end, "client_closed");
      // From the header as the loop took it to the client's close: about the planned second.
      EXPECT_GT(s->seconds, 0.9);
      EXPECT_LT(s->seconds, 2.5);
      ASSERT_TRUE(s->has_tcp) << out.result.raw;
      for (const char *figure :
           {"rtt_ms", "min_rtt_ms", "retransmits", "retransmitted_bytes", "delivery_mbps", "busy_ms",
            "receive_window_limited_ms", "send_buffer_limited_ms"}) {
        EXPECT_EQ(s->tcp.count(figure), 1u) << figure << " missing from " << out.result.raw;
      }
      if (f.direction == 'D') {
        EXPECT_EQ(s->tcp.at("bytes_acked"), static_cast<double>(s->bytes));
        EXPECT_EQ(s->tcp.at("bytes_received"), 20) << "the header is all a download's client sends";
      } else {
        EXPECT_EQ(s->tcp.at("bytes_received"), static_cast<double>(s->bytes + 20))
            << "the header and the payload";
        uploaded += f.bytes;
      }
    }
  }
  ASSERT_TRUE(control.send_message("{\"type\":\"bye\"}"));
  EXPECT_TRUE(control.client().server_closes_within(kClientWaitMs));
  EXPECT_TRUE(eventually([&] { return stats().active == 0; }));
  const ServerStats st = stats();
  EXPECT_EQ(st.sessions_admitted, 1u);
  EXPECT_EQ(st.sessions_ended[static_cast<int>(SessionEnd::completed)], 1u);
  EXPECT_EQ(st.session_downloads, 6u);
  EXPECT_EQ(st.session_uploads, 6u);
  EXPECT_EQ(st.session_bytes_received, uploaded);
  EXPECT_EQ(st.streams, 0u);
  EXPECT_EQ(st.bytes_sent + st.bytes_received, 0u) << "session flows counted as classic streams";
  const std::string line = line_with("session from 127.0.0.2:");
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} session from 127\.0\.0\.2:\d+ ended \(completed\) after .*; transfer 2 bidirectional: 4 flows, \d+ bytes down, \d+ up in .*)")))
      << line;
}

}  // namespace
