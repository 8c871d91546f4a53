/*
 * The decisions of kestrum-delay-line, kept free of the TUN device and the clock so that tests can drive
 * them with exact figures: where each packet goes (towards the server or the client), when it leaves,
 * whether it is lost, and the store that holds it meanwhile.
 *
 * The store is one per direction: a byte ring of fixed size, allocated once, that holds each packet
 * behind a 16-byte record (when it is due, its length, whether it has left). Packets enter in the order
 * they arrived and, while order is kept, leave in that order too, so the oldest is always the next one
 * due and the ring needs nothing else. Where reordering is allowed, a heap of (due time, arrival number,
 * place) picks the next one; a packet that leaves before older ones leaves a hole that is reclaimed once
 * everything older has left, so the ring's memory stays bounded by the spread of the jitter.
 */
#ifndef KESTRUM_BENCH_DELAY_LINE_H
#define KESTRUM_BENCH_DELAY_LINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace delay_line {

constexpr size_t kRecordBytes = 16;  // due time, length, left: in front of every packet in the ring

// An IPv4 or IPv6 prefix that a packet's destination is matched against.
struct Prefix {
  int version = 0;  // 4 or 6
  unsigned char addr[16] = {};
  int bits = 0;
};

// Reads "10.79.2.0/24", "fd79:2::/64" or an address alone (a whole-length prefix). False on anything else.
bool parse_prefix(const char *text, Prefix *out);

// Does the destination of this IP packet (no link header) fall in the prefix? False for a packet too
// short to hold its version's header.
bool prefix_holds_destination(const Prefix &p, const unsigned char *packet, size_t len);

enum class Way { to_server, to_client, neither };

// The direction of one IP packet: towards the server when its destination is in one of to_server,
// towards the client when in one of to_client (to_server wins where both match), neither otherwise.
Way classify(const unsigned char *packet, size_t len, const std::vector<Prefix> &to_server,
             const std::vector<Prefix> &to_client);

// A small generator of our own (splitmix64) for loss and jitter: fast, seedable, good enough to draw
// independent coins; nothing here needs more.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next();
  double unit();  // uniform in [0, 1)
};

// When a packet that arrived at `now_ns` leaves: after the direction's delay and a uniform share of the
// jitter, and, when order is kept, never before the packet that arrived before it (`last_due_ns`, updated).
int64_t due_time(int64_t now_ns, int64_t delay_ns, int64_t jitter_ns, bool keep_order, Random &random,
                 int64_t *last_due_ns);

// One direction's packets while they wait: see the top of this file.
class Store {
 public:
  // capacity: bytes of ring (rounded down to a multiple of 16; records and padding count against it);
  // reorder: release by due time rather than by arrival. False when the memory cannot be had.
  bool init(size_t capacity, bool reorder);

  // Room for a packet of len bytes due at due_ns; nullptr when the ring is full (the caller drops the
  // packet). The caller copies the packet into the room before the next call. Without reorder, due
  // times must not go down from one packet to the next.
  unsigned char *push(int64_t due_ns, uint32_t len);

  // The packet that leaves next, or false when none is held.
  bool next(int64_t *due_ns, const unsigned char **data, uint32_t *len) const;
  // The packet that next() named has left.
  void pop();

  size_t held_packets() const { return held_packets_; }
  size_t held_bytes() const { return held_bytes_; }                         // the packets' own bytes
  size_t ring_bytes() const { return static_cast<size_t>(tail_ - head_); }  // with records and holes
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    int64_t due_ns;
    uint64_t seq;  // arrival number: equal due times leave in arrival order
    uint64_t pos;  // where its record starts, as a running position in the ring
  };
  static bool later(const Entry &a, const Entry &b);
  void read_record(uint64_t pos, int64_t *due, uint32_t *len, uint32_t *left) const;
  void skip_to_live();
  static size_t record_span(uint32_t len) {
    return kRecordBytes + ((static_cast<size_t>(len) + 15) & ~size_t{15});
  }

  std::unique_ptr<unsigned char[]> ring_;
  size_t capacity_ = 0;
  // Running positions: the byte at position p is ring_[p % capacity_]. head_ is the oldest record still
  // held (or a wrap marker before it), tail_ where the next record goes.
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  bool reorder_ = false;
  std::vector<Entry> heap_;
  uint64_t seq_ = 0;
  size_t held_packets_ = 0;
  size_t held_bytes_ = 0;
};

}  // namespace delay_line

#endif
