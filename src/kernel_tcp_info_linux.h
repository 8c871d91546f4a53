// The kernel's struct tcp_info as far as tcpi_snd_wnd, laid out as linux/tcp.h has it since 5.4, for the
// Linux platform layers of the library and the server. glibc's netinet/tcp.h, which platform.h includes,
// ends its copy earlier, and the two headers cannot be included together. A kernel fills as much as it
// knows and says how much in the option's length: `tcp_info_filled` tells whether a field is among it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct KernelTcpInfo {
  uint8_t state, ca_state, retransmits, probes, backoff, options, wscale, rate_flags;
  uint32_t rto, ato, snd_mss, rcv_mss;
  uint32_t unacked, sacked, lost, retrans, fackets;
  uint32_t last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
  uint32_t pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering;
  uint32_t rcv_rtt, rcv_space, total_retrans;
  uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
  uint64_t delivery_rate, busy_time, rwnd_limited, sndbuf_limited;
  uint32_t delivered, delivered_ce;
  uint64_t bytes_sent, bytes_retrans;
  uint32_t dsack_dups, reord_seen, rcv_ooopack, snd_wnd;
};
static_assert(offsetof(KernelTcpInfo, snd_wnd) == 228, "tcpi_snd_wnd sits at byte 228 of struct tcp_info");

// Whether a TCP_INFO answer of `len` bytes holds the field that ends at `end`.
constexpr bool tcp_info_filled(socklen_t len, size_t end) { return static_cast<size_t>(len) >= end; }
