// The delay line's decisions without a device: which way a packet goes, when it leaves, and the store
// that holds it meanwhile, through wraps of its ring, when full, and with packets leaving out of order.
#include "delay_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using delay_line::Prefix;
using delay_line::Store;
using delay_line::Way;

// An IPv4 or IPv6 header with the given destination; the rest is zero.
std::vector<unsigned char> packet_to(const char *dst) {
  Prefix p;
  EXPECT_TRUE(delay_line::parse_prefix(dst, &p)) << dst;
  std::vector<unsigned char> pkt(p.version == 4 ? 20 : 40, 0);
  pkt[0] = static_cast<unsigned char>(p.version << 4);
  std::memcpy(pkt.data() + (p.version == 4 ? 16 : 24), p.addr, p.version == 4 ? 4 : 16);
  return pkt;
}

TEST(DelayLine, PrefixesReadAsWrittenAndRefuseTheRest) {
  struct Case {
    const char *text;
    bool ok;
    int version, bits;
  };
  const Case cases[] = {
      {"10.79.2.0/24", true, 4, 24},
      {"10.79.2.2", true, 4, 32},
      {"0.0.0.0/0", true, 4, 0},
      {"fd79:2::/64", true, 6, 64},
      {"::1", true, 6, 128},
      {"fd79::/121", true, 6, 121},
      {"10.79.2.0/33", false, 0, 0},
      {"fd79::/129", false, 0, 0},
      {"10.79.2.0/", false, 0, 0},
      {"10.79.2.0/-1", false, 0, 0},
      {"10.79.2.0/ 8", false, 0, 0},
      {"10.79.2/24", false, 0, 0},
      {"", false, 0, 0},
      {"host.example/24", false, 0, 0},
      {"10.79.2.0/24x", false, 0, 0},
  };
  for (const Case &c : cases) {
    Prefix p;
    EXPECT_EQ(delay_line::parse_prefix(c.text, &p), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(p.version, c.version) << c.text;
      EXPECT_EQ(p.bits, c.bits) << c.text;
    }
  }
}

TEST(DelayLine, PacketsGoTheWayOfTheirDestination) {
  std::vector<Prefix> to_server(2), to_client(2);
  ASSERT_TRUE(delay_line::parse_prefix("10.79.2.0/24", &to_server[0]));
  ASSERT_TRUE(delay_line::parse_prefix("fd79:2::/64", &to_server[1]));
  ASSERT_TRUE(delay_line::parse_prefix("10.79.1.0/24", &to_client[0]));
  ASSERT_TRUE(delay_line::parse_prefix("fd79:1::/64", &to_client[1]));
  struct Case {
    const char *dst;
    Way way;
  };
  const Case cases[] = {
      {"10.79.2.2", Way::to_server},      {"10.79.2.255", Way::to_server}, {"fd79:2::2", Way::to_server},
      {"fd79:2::ffff:1", Way::to_server}, {"10.79.1.2", Way::to_client},   {"fd79:1::2", Way::to_client},
      {"10.79.3.2", Way::neither},        {"fd79:3::2", Way::neither},     {"ff02::16", Way::neither},
      {"10.78.2.2", Way::neither},
  };
  for (const Case &c : cases) {
    const std::vector<unsigned char> pkt = packet_to(c.dst);
    EXPECT_EQ(delay_line::classify(pkt.data(), pkt.size(), to_server, to_client), c.way) << c.dst;
  }
  // A header cut short, or a version that is neither, goes nowhere.
  std::vector<unsigned char> pkt = packet_to("10.79.2.2");
  EXPECT_EQ(delay_line::classify(pkt.data(), 19, to_server, to_client), Way::neither);
  pkt = packet_to("fd79:2::2");
  EXPECT_EQ(delay_line::classify(pkt.data(), 39, to_server, to_client), Way::neither);
  pkt[0] = 0x50;
  EXPECT_EQ(delay_line::classify(pkt.data(), pkt.size(), to_server, to_client), Way::neither);
}

TEST(DelayLine, PrefixesNotOnAByteBoundaryCompareTheirBitsOnly) {
  Prefix p;
  ASSERT_TRUE(delay_line::parse_prefix("10.79.16.0/20", &p));
  for (const char *in : {"10.79.16.1", "10.79.31.255"}) {
    const auto pkt = packet_to(in);
    EXPECT_TRUE(delay_line::prefix_holds_destination(p, pkt.data(), pkt.size())) << in;
  }
  for (const char *out : {"10.79.15.255", "10.79.32.0"}) {
    const auto pkt = packet_to(out);
    EXPECT_FALSE(delay_line::prefix_holds_destination(p, pkt.data(), pkt.size())) << out;
  }
}

TEST(DelayLine, DueTimesKeepOrderUnlessReorderingIsAllowed) {
  const int64_t delay = 50'000'000, jitter = 10'000'000;
  delay_line::Random random(7);
  int64_t last = 0;
  int64_t prev = 0;
  int held_back = 0;
  for (int i = 0; i < 10000; ++i) {
    const int64_t now = 1'000'000'000 + i * 100'000;  // a packet every 0.1 ms, far closer than the jitter
    const int64_t due = delay_line::due_time(now, delay, jitter, true, random, &last);
    EXPECT_GE(due, now + delay);
    EXPECT_LT(due, now + delay + jitter);  // waiting for the one before never goes past the jitter
    EXPECT_GE(due, prev);
    if (due > now + delay + jitter / 2 && i > 0) ++held_back;
    prev = due;
  }
  EXPECT_GT(held_back, 5000);  // with packets this close, most wait for one before them

  int overtakes = 0;
  prev = 0;
  for (int i = 0; i < 10000; ++i) {
    const int64_t now = 1'000'000'000 + i * 100'000;
    const int64_t due = delay_line::due_time(now, delay, jitter, false, random, &last);
    EXPECT_GE(due, now + delay);
    EXPECT_LT(due, now + delay + jitter);
    if (due < prev) ++overtakes;
    prev = due;
  }
  EXPECT_GT(overtakes, 1000);

  // No jitter: exactly the delay, whatever the generator.
  last = 0;
  EXPECT_EQ(delay_line::due_time(5, delay, 0, true, random, &last), 5 + delay);
}

TEST(DelayLine, CoinsFallAtTheirRate) {
  // A fixed seed, so the count is the same on every run; the bound is what any fair coin would meet.
  delay_line::Random random(12345);
  int hits = 0;
  double low = 1, high = 0;
  for (int i = 0; i < 100000; ++i) {
    const double u = random.unit();
    low = std::min(low, u);
    high = std::max(high, u);
    if (u < 0.1) ++hits;
  }
  EXPECT_GE(low, 0.0);
  EXPECT_LT(high, 1.0);
  EXPECT_NEAR(hits, 10000, 500);
}

// A store is checked against a plain queue of what went in: contents, due times and order.
struct Expected {
  int64_t due;
  std::vector<unsigned char> bytes;
};

std::vector<unsigned char> fill(uint32_t len, unsigned seed) {
  std::vector<unsigned char> v(len);
  for (uint32_t i = 0; i < len; ++i) v[i] = static_cast<unsigned char>(seed * 31 + i * 7);
  return v;
}

bool push(Store &s, int64_t due, const std::vector<unsigned char> &bytes) {
  unsigned char *room = s.push(due, static_cast<uint32_t>(bytes.size()));
  if (room == nullptr) return false;
  std::memcpy(room, bytes.data(), bytes.size());
  return true;
}

void expect_next(Store &s, const Expected &e) {
  int64_t due = 0;
  const unsigned char *data = nullptr;
  uint32_t len = 0;
  ASSERT_TRUE(s.next(&due, &data, &len));
  EXPECT_EQ(due, e.due);
  ASSERT_EQ(len, e.bytes.size());
  EXPECT_EQ(std::memcmp(data, e.bytes.data(), len), 0);
  s.pop();
}

TEST(DelayLine, StoreGivesBackWhatItHeldInOrderThroughManyWraps) {
  Store s;
  ASSERT_TRUE(s.init(4096, false));
  std::deque<Expected> model;
  // Lengths that land records exactly on the ring's end, one short of it, and leave 16 bytes for the
  // wrap marker, mixed with small ones.
  const uint32_t lens[] = {1, 1500, 40, 2032, 15, 16, 17, 1000, 3000, 64, 4080, 100};
  int64_t due = 0;
  unsigned seed = 0;
  for (int round = 0; round < 200; ++round) {
    for (uint32_t len : lens) {
      std::vector<unsigned char> bytes = fill(len, ++seed);
      if (push(s, ++due, bytes)) {
        model.push_back({due, bytes});
      } else {
        // Full: only when what is held and this record would not fit in the ring.
        ASSERT_FALSE(model.empty());
        expect_next(s, model.front());
        model.pop_front();
        if (push(s, ++due, bytes)) model.push_back({due, bytes});
      }
      EXPECT_EQ(s.held_packets(), model.size());
      EXPECT_LE(s.ring_bytes(), s.capacity());
      if (round % 3 == 0 && !model.empty()) {
        expect_next(s, model.front());
        model.pop_front();
      }
    }
  }
  while (!model.empty()) {
    expect_next(s, model.front());
    model.pop_front();
  }
  int64_t d = 0;
  const unsigned char *data = nullptr;
  uint32_t len = 0;
  EXPECT_FALSE(s.next(&d, &data, &len));
  EXPECT_EQ(s.held_bytes(), 0u);
  EXPECT_EQ(s.ring_bytes(), 0u);
}

TEST(DelayLine, StoreRefusesWhatDoesNotFitAndTakesItOnceThereIsRoom) {
  Store s;
  ASSERT_TRUE(s.init(1024, false));
  // Four records of 256 bytes (16 + 240) fill the ring exactly.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(push(s, i, fill(240, static_cast<unsigned>(i))));
  EXPECT_EQ(s.ring_bytes(), 1024u);
  EXPECT_FALSE(push(s, 9, fill(1, 9)));
  EXPECT_EQ(s.held_packets(), 4u);
  expect_next(s, {0, fill(240, 0)});
  EXPECT_TRUE(push(s, 10, fill(240, 10)));
  EXPECT_FALSE(push(s, 11, fill(1, 11)));
  // A packet larger than the whole ring is never taken.
  Store small;
  ASSERT_TRUE(small.init(256, false));
  EXPECT_FALSE(push(small, 0, fill(241, 0)));
  EXPECT_TRUE(push(small, 0, fill(240, 0)));
}

TEST(DelayLine, StoreWithReorderingReleasesByDueTimeAndReclaimsOnlyBehindTheOldest) {
  Store s;
  ASSERT_TRUE(s.init(1024, true));
  // Three records of 256 bytes; the youngest is due first.
  ASSERT_TRUE(push(s, 300, fill(240, 1)));
  ASSERT_TRUE(push(s, 200, fill(240, 2)));
  ASSERT_TRUE(push(s, 100, fill(240, 3)));
  expect_next(s, {100, fill(240, 3)});
  // Its place is a hole behind older packets: the ring has not got it back.
  EXPECT_EQ(s.ring_bytes(), 768u);
  EXPECT_TRUE(push(s, 250, fill(240, 4)));
  EXPECT_FALSE(push(s, 260, fill(1, 5)));
  expect_next(s, {200, fill(240, 2)});
  EXPECT_EQ(s.ring_bytes(), 1024u);  // still behind the oldest
  expect_next(s, {250, fill(240, 4)});
  expect_next(s, {300, fill(240, 1)});
  EXPECT_EQ(s.ring_bytes(), 0u);
  // Equal due times leave in the order they came.
  ASSERT_TRUE(push(s, 7, fill(10, 1)));
  ASSERT_TRUE(push(s, 7, fill(10, 2)));
  ASSERT_TRUE(push(s, 7, fill(10, 3)));
  expect_next(s, {7, fill(10, 1)});
  expect_next(s, {7, fill(10, 2)});
  expect_next(s, {7, fill(10, 3)});
}

TEST(DelayLine, StoreWithReorderingMatchesASortThroughWraps) {
  Store s;
  ASSERT_TRUE(s.init(8192, true));
  delay_line::Random random(99);
  std::vector<Expected> held;  // what the store holds, in no particular order
  uint64_t seq = 0;
  for (int step = 0; step < 20000; ++step) {
    if (random.unit() < 0.55) {
      const uint32_t len = 1 + static_cast<uint32_t>(random.unit() * 700);
      // Due within a window of the step, so that the ring sees holes of every size.
      const int64_t due = step * 10 + static_cast<int64_t>(random.unit() * 400);
      std::vector<unsigned char> bytes = fill(len, static_cast<unsigned>(++seq));
      if (push(s, due, bytes)) held.push_back({due, bytes});
    } else if (!held.empty()) {
      // The next one out has the least due time, the first pushed among equals (stable order).
      const auto first = std::min_element(held.begin(), held.end(),
                                          [](const Expected &a, const Expected &b) { return a.due < b.due; });
      expect_next(s, *first);
      held.erase(first);
    }
    ASSERT_EQ(s.held_packets(), held.size());
    ASSERT_LE(s.ring_bytes(), s.capacity());
  }
}

}  // namespace
