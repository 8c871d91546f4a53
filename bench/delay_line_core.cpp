// The decisions of kestrum-delay-line (see delay_line.h).
#include "delay_line.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "decimal.h"

namespace delay_line {

namespace {

constexpr uint32_t kWrapMarker = 0xffffffffu;  // a record's length that says "continue at the ring's start"

}  // namespace

bool parse_prefix(const char *text, Prefix *out) {
  if (text == nullptr || out == nullptr) return false;
  const std::string s(text);
  const size_t slash = s.find('/');
  const std::string addr = s.substr(0, slash);
  Prefix p;
  if (inet_pton(AF_INET, addr.c_str(), p.addr) == 1) {
    p.version = 4;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr) == 1) {
    p.version = 6;
  } else {
    return false;
  }
  const int max_bits = p.version == 4 ? 32 : 128;
  p.bits = max_bits;
  if (slash != std::string::npos) {
    long long bits = 0;
    if (!parse_decimal_whole(s.substr(slash + 1), 0, max_bits, &bits)) return false;
    p.bits = static_cast<int>(bits);
  }
  *out = p;
  return true;
}

bool prefix_holds_destination(const Prefix &p, const unsigned char *packet, size_t len) {
  if (len < 1 || (packet[0] >> 4) != p.version) return false;
  const unsigned char *dst = nullptr;
  if (p.version == 4) {
    if (len < 20) return false;
    dst = packet + 16;
  } else {
    if (len < 40) return false;
    dst = packet + 24;
  }
  const int whole = p.bits / 8;
  if (std::memcmp(dst, p.addr, static_cast<size_t>(whole)) != 0) return false;
  const int rest = p.bits % 8;
  if (rest == 0) return true;
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (dst[whole] & mask) == (p.addr[whole] & mask);
}

Way classify(const unsigned char *packet, size_t len, const std::vector<Prefix> &to_server,
             const std::vector<Prefix> &to_client) {
  for (const Prefix &p : to_server) {
    if (prefix_holds_destination(p, packet, len)) return Way::to_server;
  }
  for (const Prefix &p : to_client) {
    if (prefix_holds_destination(p, packet, len)) return Way::to_client;
  }
  return Way::neither;
}

uint64_t Random::next() {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

double Random::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

int64_t due_time(int64_t now_ns, int64_t delay_ns, int64_t jitter_ns, bool keep_order, Random &random,
                 int64_t *last_due_ns) {
  int64_t due = now_ns + delay_ns;
  if (jitter_ns > 0) due += static_cast<int64_t>(random.unit() * static_cast<double>(jitter_ns));
  if (keep_order) {
    // A packet never overtakes the one before it: it waits for it instead, as on a wire whose delay
    // varies, so the jitter it gets is never less than what the one before it got, less the gap.
    if (due < *last_due_ns) due = *last_due_ns;
    *last_due_ns = due;
  }
  return due;
}

bool Store::later(const Entry &a, const Entry &b) {
  return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.seq > b.seq;
}

bool Store::init(size_t capacity, bool reorder) {
  capacity_ = capacity & ~size_t{15};
  if (capacity_ < 2 * kRecordBytes) return false;
  ring_.reset(new (std::nothrow) unsigned char[capacity_]);  // not zeroed: pages are touched as used
  if (!ring_) return false;
  head_ = tail_ = 0;
  reorder_ = reorder;
  heap_.clear();
  if (reorder_) heap_.reserve(std::min<size_t>(capacity_ / (2 * kRecordBytes), 65536));
  seq_ = 0;
  held_packets_ = held_bytes_ = 0;
  return true;
}

void Store::read_record(uint64_t pos, int64_t *due, uint32_t *len, uint32_t *left) const {
  const unsigned char *r = ring_.get() + pos % capacity_;
  std::memcpy(due, r, 8);
  std::memcpy(len, r + 8, 4);
  std::memcpy(left, r + 12, 4);
}

unsigned char *Store::push(int64_t due_ns, uint32_t len) {
  const size_t span = record_span(len);
  if (len == kWrapMarker || span > capacity_) return nullptr;
  const size_t off = static_cast<size_t>(tail_ % capacity_);
  // A record never wraps: when it does not fit before the ring's end, the rest of the ring is skipped
  // (offsets and the capacity are multiples of 16, so at least one record's worth is left for the marker).
  size_t pad = capacity_ - off < span ? capacity_ - off : 0;
  if (pad > 0 && head_ == tail_) {
    head_ = tail_ = tail_ + pad;  // nothing held: start at the ring's start, with nothing to step over
    pad = 0;
  }
  if (tail_ + pad + span - head_ > capacity_) return nullptr;
  if (pad > 0) {
    const int64_t zero = 0;
    std::memcpy(ring_.get() + off, &zero, 8);
    std::memcpy(ring_.get() + off + 8, &kWrapMarker, 4);
    tail_ += pad;
  }
  unsigned char *r = ring_.get() + tail_ % capacity_;
  const uint32_t left = 0;
  std::memcpy(r, &due_ns, 8);
  std::memcpy(r + 8, &len, 4);
  std::memcpy(r + 12, &left, 4);
  if (reorder_) {
    heap_.push_back(Entry{due_ns, seq_++, tail_});
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  tail_ += span;
  ++held_packets_;
  held_bytes_ += len;
  return r + kRecordBytes;
}

bool Store::next(int64_t *due_ns, const unsigned char **data, uint32_t *len) const {
  if (held_packets_ == 0) return false;
  const uint64_t pos = reorder_ ? heap_.front().pos : head_;
  uint32_t left = 0;
  read_record(pos, due_ns, len, &left);
  *data = ring_.get() + pos % capacity_ + kRecordBytes;
  return true;
}

void Store::pop() {
  if (held_packets_ == 0) return;
  int64_t due = 0;
  uint32_t len = 0, left = 0;
  if (reorder_) {
    const uint64_t pos = heap_.front().pos;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
    read_record(pos, &due, &len, &left);
    left = 1;
    std::memcpy(ring_.get() + pos % capacity_ + 12, &left, 4);
  } else {
    read_record(head_, &due, &len, &left);
    head_ += record_span(len);
  }
  --held_packets_;
  held_bytes_ -= len;
  skip_to_live();
}

// Moves head_ past wrap markers and packets that have left, to the oldest packet still held.
void Store::skip_to_live() {
  while (head_ != tail_) {
    int64_t due = 0;
    uint32_t len = 0, left = 0;
    read_record(head_, &due, &len, &left);
    if (len == kWrapMarker) {
      head_ += capacity_ - head_ % capacity_;
    } else if (left != 0) {
      head_ += record_span(len);
    } else {
      break;
    }
  }
}

}  // namespace delay_line
