#!/usr/bin/env python3
"""One-way delays over a path of namespaces on one machine: every namespace reads the same monotonic
clock, so a datagram can carry the time it was sent and the receiver can subtract it from the time it
arrived. Each datagram also carries its number, so the receiver sees the order they came in.

    one_way.py receive ADDR PORT COUNT       bind ADDR:PORT (UDP) and take up to COUNT datagrams, waiting
                                             2 s at most for each; print "MIN_MS MAX_MS RECEIVED OVERTAKEN":
                                             the least and the most delay, how many came, and how many
                                             came after a datagram sent later than them
    one_way.py send ADDR PORT COUNT GAP_MS   send COUNT numbered, stamped datagrams, GAP_MS apart
"""
import socket
import struct
import sys
import time

FORMAT = "!Iq"  # number, monotonic nanoseconds at sending


def main():
    if len(sys.argv) < 5 or (sys.argv[1], len(sys.argv)) not in (("receive", 5), ("send", 6)):
        sys.exit(__doc__)
    mode, addr, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        if mode == "send":
            gap = float(sys.argv[5]) / 1000
            for number in range(count):
                s.sendto(struct.pack(FORMAT, number, time.monotonic_ns()), (addr, port))
                time.sleep(gap)
            return
        s.bind((addr, port))
        s.settimeout(2.0)
        print("ready", file=sys.stderr, flush=True)
        delays, overtaken, top = [], 0, -1
        while len(delays) < count:
            try:
                data, _ = s.recvfrom(64)
            except socket.timeout:
                break
            arrived = time.monotonic_ns()
            if len(data) != struct.calcsize(FORMAT):
                continue
            number, sent = struct.unpack(FORMAT, data)
            delays.append((arrived - sent) / 1e6)
            if number < top:
                overtaken += 1
            top = max(top, number)
        if delays:
            print(f"{min(delays):.3f} {max(delays):.3f} {len(delays)} {overtaken}")
        else:
            print("- - 0 0")


if __name__ == "__main__":
    main()
