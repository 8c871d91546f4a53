#!/usr/bin/env python3
"""Measures a kestrum-server every N minutes and appends one CSV row per run.

    measure_every.py SERVER [--minutes N] [--csv FILE] [--count K] [--keep ROWS] [--seconds S]
                            [--tests ping,download,upload] [--flows F]

Runs start every N minutes (default 15), counted from the start of the one before, until K runs are done
(--count, default: until Ctrl-C). A run that fails is a row too, with its error and no figures, and the
next one starts on time. The file keeps its last ROWS rows (--keep, default 10000), so it stays bounded
when left running. Ctrl-C stops at once: a run in progress is cancelled and leaves no row, every row
written is whole.

Needs only the kestrum package and its library: e.g. `apt-get install python3-kestrum` on Debian.
"""

from __future__ import annotations

import argparse
import csv
import io
import os
import sys
import time
from datetime import datetime, timezone
from typing import Any, Dict, List, Optional

import kestrum

COLUMNS = ["timestamp", "server", "ping_ms", "jitter_ms", "download_mbps", "upload_mbps", "idle_ms",
           "download_loaded_ms", "download_grade", "upload_loaded_ms", "upload_grade", "error"]


def _figure(value: Optional[float], digits: int) -> str:
    return "" if value is None else f"{value:.{digits}f}"


def row_of(result: Dict[str, Any], error: Optional[str], server: str) -> Dict[str, str]:
    """One CSV row from a run's result document (a failed run's keeps the tests finished before it)."""
    ping = result.get("ping") or {}
    idle = result.get("idle_latency") or {}
    down = result.get("download") or {}
    up = result.get("upload") or {}
    down_loaded = down.get("loaded_latency") or {}
    up_loaded = up.get("loaded_latency") or {}
    stamp = result.get("timestamp") or datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return {
        "timestamp": stamp, "server": result.get("server") or server,
        "ping_ms": _figure(ping.get("ms"), 3), "jitter_ms": _figure(ping.get("jitter_ms"), 3),
        "download_mbps": _figure(down.get("mbps"), 2), "upload_mbps": _figure(up.get("mbps"), 2),
        "idle_ms": _figure(idle.get("median_ms"), 3),
        "download_loaded_ms": _figure(down_loaded.get("median_ms"), 3),
        "download_grade": down_loaded.get("grade") or "",
        "upload_loaded_ms": _figure(up_loaded.get("median_ms"), 3),
        "upload_grade": up_loaded.get("grade") or "", "error": error or "",
    }


def append_row(path: str, row: Dict[str, str], keep: int) -> None:
    """Appends the row (with the header first in a new file), then trims the file to its last ``keep`` rows.

    The row goes out in one write and is flushed: a reader, or a Ctrl-C, never sees half of it. Trimming
    writes a new file beside the old one and replaces it, so the file is whole at every moment.
    """
    new = not os.path.exists(path) or os.path.getsize(path) == 0
    if not new:
        with open(path, newline="", encoding="utf-8") as f:
            header: List[str] = next(csv.reader(f), [])
        if header != COLUMNS:
            raise SystemExit(f"measure_every.py: {path} has other columns than these: {','.join(COLUMNS)}")
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=COLUMNS, lineterminator="\n")
    if new:
        writer.writeheader()
    writer.writerow(row)
    with open(path, "a", newline="", encoding="utf-8") as f:
        f.write(text.getvalue())
        f.flush()
        os.fsync(f.fileno())

    with open(path, newline="", encoding="utf-8") as f:
        lines = f.readlines()
    if len(lines) - 1 > keep:
        temporary = path + ".new"
        try:
            with open(temporary, "w", newline="", encoding="utf-8") as f:
                f.writelines([lines[0]] + lines[len(lines) - keep:])
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, path)
        except BaseException:  # Ctrl-C included: the old file stays, whole
            if os.path.exists(temporary):
                os.remove(temporary)
            raise


def wait_until(moment: float) -> None:
    """Sleeps until the monotonic clock reaches ``moment``, in short naps so that Ctrl-C is seen at once."""
    while True:
        left = moment - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.5))


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("server", help="HOST, HOST:PORT or [IPV6]:PORT of a kestrum-server")
    parser.add_argument("--minutes", type=float, default=15.0, help="from one run's start to the next's")
    parser.add_argument("--csv", default="kestrum.csv", help="the file the rows go to (default kestrum.csv)")
    parser.add_argument("--count", type=int, default=0, help="stop after this many runs (default: Ctrl-C)")
    parser.add_argument("--keep", type=int, default=10000, help="rows the file keeps, the newest")
    parser.add_argument("--seconds", type=float, default=None, help="length of each transfer (default 10)")
    parser.add_argument("--tests", default=None, help="comma-separated: ping,download,upload,bidirectional")
    parser.add_argument("--flows", type=int, default=None, help="TCP connections per direction")
    args = parser.parse_args(argv)
    if args.minutes <= 0 or args.count < 0 or args.keep < 1:
        parser.error("--minutes must be above 0, --count 0 or more, --keep 1 or more")
    tests = args.tests.split(",") if args.tests else None

    runs = 0
    next_start = time.monotonic()
    try:
        while args.count == 0 or runs < args.count:
            wait_until(next_start)
            next_start += args.minutes * 60
            try:
                result = kestrum.measure(args.server, tests=tests, seconds=args.seconds, flows=args.flows)
                error = None
            except kestrum.MeasurementError as e:
                result, error = e.result, str(e)
            row = row_of(result, error, args.server)
            append_row(args.csv, row, args.keep)
            runs += 1
            print(f"{row['timestamp']}  down {row['download_mbps'] or '-'} Mbit/s  "
                  f"up {row['upload_mbps'] or '-'} Mbit/s  ping {row['ping_ms'] or '-'} ms"
                  + (f"  error: {error}" if error else ""), flush=True)
            # A run that took longer than the interval: the next one starts now, not in a burst to catch up.
            next_start = max(next_start, time.monotonic())
    except KeyboardInterrupt:
        print(f"measure_every.py: stopped by Ctrl-C after {runs} run(s); {args.csv} holds every row written",
              file=sys.stderr)
        return 130
    except kestrum.LibraryNotFound as e:
        print(f"measure_every.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
