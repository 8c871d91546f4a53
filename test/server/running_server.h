// The fixture under the server's in-process tests: the platform's sockets for the test's length, a
// server started from a configuration, its log kept line by line, and the server stopped at the end
// whatever the test did.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "server.h"

class RunningServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(net_startup(), 0); }
  void TearDown() override {
    stop();
    net_shutdown();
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
    ASSERT_GT(port_, 0);
  }

  void stop() {
    server_stop(server_);
    server_ = nullptr;
  }

  ServerStats stats() const { return server_stats(server_); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  void forget_lines() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

  // The log line holding needle, or "".
  std::string line_with(const std::string &needle) {
    for (const std::string &line : lines()) {
      if (line.find(needle) != std::string::npos) return line;
    }
    return "";
  }

  Server *server_ = nullptr;
  int port_ = 0;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};
