#!/usr/bin/env python3
"""Probes for the ends of a path of namespaces on one machine.

Datagrams: every namespace reads the same monotonic clock, so a datagram can carry the time it was sent
and the receiver can subtract it from the time it arrived; each also carries its number, so the
receiver sees the order they came in.

    path_probe.py receive ADDR PORT COUNT       bind ADDR:PORT (UDP) and take up to COUNT datagrams,
                                                waiting 10 s at most for the first (the sender is a
                                                program still starting) and 2 s for each after it;
                                                print "MIN_MS MAX_MS
                                                RECEIVED OVERTAKEN": the least and the most delay, how
                                                many came, and how many came after one sent later
    path_probe.py send ADDR PORT COUNT GAP_MS   send COUNT numbered, stamped datagrams, GAP_MS apart

A bulk transfer over TCP, for what a sender's large writes become on the path:

    path_probe.py sink ADDR PORT SECONDS        listen on ADDR:PORT, take one connection, read until it
                                                closes or SECONDS pass; print the bytes read
    path_probe.py pour ADDR PORT BYTES SECONDS  connect and send BYTES, for SECONDS at most
"""
import socket
import struct
import sys
import time

FORMAT = "!Iq"  # number, monotonic nanoseconds at sending
ARGS = {"receive": 5, "send": 6, "sink": 5, "pour": 6}


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def receive(addr, port, count):
    with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
        s.bind((addr, port))
        print("ready", file=sys.stderr, flush=True)
        delays, overtaken, top = [], 0, -1
        while len(delays) < count:
            s.settimeout(2.0 if delays else 10.0)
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
        print(f"{min(delays):.3f} {max(delays):.3f} {len(delays)} {overtaken}" if delays else "- - 0 0")


def send(addr, port, count, gap_ms):
    with socket.socket(family(addr), socket.SOCK_DGRAM) as s:
        for number in range(count):
            s.sendto(struct.pack(FORMAT, number, time.monotonic_ns()), (addr, port))
            time.sleep(gap_ms / 1000)


def sink(addr, port, seconds):
    end = time.monotonic() + seconds
    total = 0
    with socket.socket(family(addr), socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((addr, port))
        listener.listen(1)
        listener.settimeout(seconds)
        print("ready", file=sys.stderr, flush=True)
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            print(0)
            return
        with conn:
            while time.monotonic() < end:
                conn.settimeout(max(0.01, end - time.monotonic()))
                try:
                    data = conn.recv(1 << 20)
                except socket.timeout:
                    break
                if not data:
                    break
                total += len(data)
    print(total)


def pour(addr, port, count, seconds):
    block = bytes(1 << 16)
    with socket.create_connection((addr, port), timeout=seconds) as s:
        s.settimeout(seconds)
        end = time.monotonic() + seconds
        while count > 0 and time.monotonic() < end:
            s.sendall(block[: min(count, len(block))])
            count -= min(count, len(block))


def main():
    if len(sys.argv) < 2 or ARGS.get(sys.argv[1]) != len(sys.argv):
        sys.exit(__doc__)
    mode, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "receive":
        receive(addr, port, int(sys.argv[4]))
    elif mode == "send":
        send(addr, port, int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "sink":
        sink(addr, port, float(sys.argv[4]))
    else:
        try:
            pour(addr, port, int(sys.argv[4]), float(sys.argv[5]))
        except OSError as e:  # a time limit, or the sink gone: the sink's count says what arrived
            print(f"pour: {e}", file=sys.stderr)


if __name__ == "__main__":
    main()
