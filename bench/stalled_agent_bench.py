#!/usr/bin/env python3
"""The helper against an agent that stops taking requests (not a test). Root
only: it captures on lo.

For each helper and rate: the stand-in agent answers the call, reads
--after requests and then reads nothing more while keeping the stream open
(its mode, stall by default); tools/lo_flood sends paced 64-byte UDP
datagrams on lo for --seconds; then the helper is stopped. It reports the
time from `started` to the first WARN naming the stall (none: no WARN), the
helper's loss counters mid-run and at the last status line before the
stop, the kernel drops of the stopped line, and the helper's peak RSS.

  bench/stalled_agent_bench.py [--build build/release]
      [--helper new=build/release/src/helper/tavro-packet-helper]
      [--helper base=/path/to/tavro-packet-helper]
      [--rates 20000,100000] [--seconds 30] [--mode stall] [--after 5]
      [--agent-arg=--error-bytes=NNN ...] [--json results.jsonl]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PYTHON = ROOT / ".venv" / "bin" / "python"
STALL_TEXT = "has taken nothing for"


def rss_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Lines:
    """The lines of a pipe with their arrival time, read by a thread."""

    def __init__(self, stream):
        self.lines = []
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def join(self, timeout):
        self._thread.join(timeout)


def run_case(args, name, path, rate):
    agent = subprocess.Popen(
        [str(PYTHON), str(ROOT / "tools" / "standin_agent" / "agent.py"), "--record", "/dev/null",
         "--mode", args.mode, "--after", str(args.after), *args.agent_arg],
        stdout=subprocess.PIPE, text=True)
    try:
        port = int(agent.stdout.readline())
        helper = subprocess.Popen(
            [path, "capture", "--interface", "lo", "--name", "bench",
             "--agent-url", f"http://127.0.0.1:{port}", "--exclude-agent-addr", "127.0.0.1",
             "--exclude-agent-port", str(port), "--stats-interval", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = Lines(helper.stdout), Lines(helper.stderr)
            while not out.lines:
                time.sleep(0.01)
            started_at, started = out.lines[0]
            assert json.loads(started)["type"] == "started", started
            peak = 0
            flood = subprocess.Popen(
                [str(Path(args.build) / "tools" / "lo_flood"), "--rate", str(rate), "--seconds",
                 str(args.seconds), "--port", "9"], stdout=subprocess.PIPE, text=True)
            while flood.poll() is None:
                peak = max(peak, rss_kib(helper.pid, "VmRSS"))
                time.sleep(0.1)
            sent = json.loads(flood.stdout.read() or "{}")
            peak = max(peak, rss_kib(helper.pid, "VmHWM"))
            stop_at = time.monotonic()
            helper.send_signal(signal.SIGTERM)
            helper.wait(timeout=30)
            out.join(5)
            err.join(5)
        finally:
            if helper.poll() is None:
                helper.kill()
                helper.wait()
    finally:
        agent.kill()
        agent.wait()

    statuses = []
    stopped = {}
    for at, line in out.lines:
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("type") == "status":
            statuses.append((at - started_at, record))
        elif record.get("type") == "stopped":
            stopped = record
    before_stop = [s for s in statuses if s[0] <= stop_at - started_at]
    mid = before_stop[len(before_stop) // 2] if before_stop else (None, {})
    last = before_stop[-1] if before_stop else (None, {})
    warn = next((at - started_at for at, line in err.lines if STALL_TEXT in line), None)

    def counters(status):
        return {k: status[1].get(k) for k in ("packets_read", "kernel_drops", "packets_dropped_agent",
                                              "decode_stall_ns")} | {"at_s": status[0]}

    return {"helper": name, "rate": rate, "sent": sent.get("sent"), "warn_after_s": warn,
            "mid": counters(mid), "last": counters(last),
            "stopped": {k: stopped.get(k) for k in ("reason", "packets_read", "kernel_drops",
                                                    "packets_dropped_agent")},
            "peak_rss_mib": round(peak / 1024, 1)}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=str(ROOT / "build" / "release"))
    p.add_argument("--helper", action="append", default=[], help="NAME=PATH")
    p.add_argument("--rates", default="20000,100000")
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--mode", default="stall")
    p.add_argument("--after", type=int, default=5)
    p.add_argument("--agent-arg", action="append", default=[])
    p.add_argument("--json", default=None)
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("stalled_agent_bench: capturing on lo needs root")
    helpers = [h.split("=", 1) for h in args.helper] or [
        ["new", str(Path(args.build) / "src" / "helper" / "tavro-packet-helper")]]
    for rate in (int(r) for r in args.rates.split(",")):
        for name, path in helpers:
            result = run_case(args, name, path, rate)
            print(json.dumps(result), flush=True)
            if args.json:
                with open(args.json, "a") as f:
                    f.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
