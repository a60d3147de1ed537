#!/usr/bin/env python3
"""A real live capture, end to end: starts the stand-in agent on loopback,
runs the capture helper on `lo` for a few seconds while sending some UDP,
TCP and ICMP to 127.0.0.1, stops the helper with SIGTERM, and prints what
the agent received: rows per protocol and a few rows as a table.

  live_capture_demo.py HELPER [--seconds 3]
"""

import argparse
import collections
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
AGENT = ROOT / "tools" / "standin_agent" / "agent.py"
TRAFFIC = ROOT / "tools" / "traffic" / "loopback_traffic.py"


def read_line(proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if line:
            return line
        if proc.poll() is not None:
            return ""
    return ""


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("helper", help="path of tavro-packet-helper")
    p.add_argument("--seconds", type=float, default=3.0)
    args = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="tavro-demo-") as tmp:
        record = Path(tmp) / "agent.jsonl"
        agent = subprocess.Popen([sys.executable, str(AGENT), "--record", str(record), "--rows"],
                                 stdout=subprocess.PIPE, text=True)
        try:
            port = int(agent.stdout.readline())
            url = f"http://127.0.0.1:{port}"
            print(f"stand-in agent on {url}")
            helper = subprocess.Popen(
                [args.helper, "capture", "--interface", "lo", "--name", "demo", "--agent-url", url,
                 "--exclude-agent-addr", "127.0.0.1", "--exclude-agent-port", str(port)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            started = json.loads(read_line(helper, 30) or "{}")
            if started.get("type") != "started":
                print("the helper did not start:", started, file=sys.stderr)
                helper.kill()
                return 1
            print(f"capturing on lo (pid {started['pid']}, link type {started['link_type']})")
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                subprocess.run([sys.executable, str(TRAFFIC), "--count", "3"], check=True,
                               stdout=subprocess.DEVNULL)
                time.sleep(0.3)
            helper.send_signal(signal.SIGTERM)
            stopped = {}
            for line in helper.stdout:
                status = json.loads(line)
                if status.get("type") == "stopped":
                    stopped = status
            helper.wait(timeout=10)
            print(f"helper stopped: reason {stopped.get('reason')}, exit code {helper.returncode}, "
                  f"{stopped.get('packets_emitted')} packet rows and {stopped.get('stats_rows_emitted')} "
                  "stats rows emitted")
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(timeout=10)

        rows, stats = [], 0
        for line in record.read_text().splitlines():
            r = json.loads(line)
            for m in r.get("messages", []):
                if m.get("kind") != "event_batch":
                    continue
                if m["event_name"] == "demo/packets":
                    rows.extend(m.get("rows", []))
                elif m["event_name"] == "demo/stats":
                    stats += m["num_rows"]
        print(f"\nthe agent received {len(rows)} packet rows and {stats} stats rows")
        per_proto = collections.Counter(r["proto"] for r in rows)
        print("\nrows per protocol:")
        for proto, n in per_proto.most_common():
            print(f"  {proto:<8} {n}")
        columns = ["frame_no", "proto", "src_ip", "src_port", "dst_ip", "dst_port", "orig_len", "info"]
        shown = []
        for proto in per_proto:
            shown.extend([r for r in rows if r["proto"] == proto][:3])
        print()
        table = [[str(r.get(c, "")) if r.get(c) is not None else "" for c in columns] for r in shown]
        widths = [min(60, max(len(c), *(len(t[i]) for t in table))) if table else len(c)
                  for i, c in enumerate(columns)]
        print("  ".join(c.ljust(w) for c, w in zip(columns, widths)))
        for t in table:
            print("  ".join(v[:60].ljust(w) for v, w in zip(t, widths)))
        ok = stopped.get("reason") == "signal" and helper.returncode == 0 and len(rows) > 0
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
