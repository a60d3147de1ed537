#!/usr/bin/env python3
"""Live capture benchmark (not a test): floods lo at rising rates with our
own paced sendmmsg sender (tools/lo_flood) and, in the same run, captures
with the helper (streaming to the stand-in agent), with
`tcpdump -B 8192 -w /dev/null` and with `dumpcap -B 8 -w /dev/null`.

For each capturer and rate it reports the kernel drops, the capturer's CPU
per packet (user + sys of its process over the packets it captured) and,
for the helper, its peak RSS; then, at 10k packets/s, the latency from a
packet's capture time to its row reaching the stand-in agent (p50/p99).

On lo every packet passes the capture ring twice (libpcap drops the
outgoing copy), so kernel drop counts are about twice the packets lost.

  bench/live_capture_bench.py --build build/release [--seconds 3]
      [--rates 50000,100000,200000,400000,800000]

Run as root on an otherwise quiet machine; figures from a loaded one are
only indicative.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
AGENT = ROOT / "tools" / "standin_agent" / "agent.py"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def peak_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def flood(build, rate, seconds, size):
    out = subprocess.run([str(build / "tools" / "lo_flood"), "--rate", str(rate), "--seconds", str(seconds),
                          "--size", str(size)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


class Agent:
    def __init__(self, record, rows):
        args = [sys.executable, str(AGENT), "--record", str(record)] + (["--rows"] if rows else [])
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)


def run_helper(build, agent_port, rate, seconds, size, extra=()):
    helper = subprocess.Popen(
        [str(build / "src" / "helper" / "tavro-packet-helper"), "capture", "--interface", "lo", "--name", "bench",
         "--agent-url", f"http://127.0.0.1:{agent_port}", "--exclude-agent-addr", "127.0.0.1",
         "--exclude-agent-port", str(agent_port), "--stats-interval", "1", *extra],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    started = json.loads(helper.stdout.readline())
    assert started["type"] == "started", started
    time.sleep(0.5)
    cpu0 = cpu_seconds(helper.pid)
    sent = flood(build, rate, seconds, size)
    time.sleep(0.5)
    cpu1 = cpu_seconds(helper.pid)
    rss = peak_rss_kib(helper.pid)
    helper.send_signal(signal.SIGTERM)
    stopped = {}
    for line in helper.stdout:
        status = json.loads(line)
        if status["type"] == "stopped":
            stopped = status
    helper.wait(timeout=10)
    packets = max(stopped.get("packets_read", 0), 1)
    return {"sent": sent["sent"], "captured": stopped.get("packets_read", 0),
            "kernel_drops": stopped.get("kernel_drops", 0), "cpu_ns_per_packet": (cpu1 - cpu0) * 1e9 / packets,
            "peak_rss_mib": rss / 1024, "reason": stopped.get("reason")}


def run_tool(build, argv, rate, seconds, size, parse):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    cpu0 = cpu_seconds(proc.pid)
    sent = flood(build, rate, seconds, size)
    time.sleep(0.5)
    cpu1 = cpu_seconds(proc.pid)
    proc.send_signal(signal.SIGINT)
    err = proc.communicate(timeout=20)[1]
    captured, drops = parse(err)
    return {"sent": sent["sent"], "captured": captured, "kernel_drops": drops,
            "cpu_ns_per_packet": (cpu1 - cpu0) * 1e9 / max(captured, 1)}


def parse_tcpdump(err):
    captured = int(re.search(r"(\d+) packets captured", err).group(1))
    drops = int(re.search(r"(\d+) packets dropped by kernel", err).group(1))
    return captured, drops


def parse_dumpcap(err):
    captured = int(re.search(r"Packets captured: (\d+)", err).group(1))
    m = re.search(r"received/dropped on interface '[^']*': (\d+)/(\d+)", err)
    return captured, int(m.group(2)) if m else -1


def latency(build, seconds):
    with tempfile.TemporaryDirectory(prefix="tavro-bench-") as tmp:
        record = Path(tmp) / "agent.jsonl"
        agent = Agent(record, rows=True)
        try:
            run_helper(build, agent.port, 10000, seconds, 64)
        finally:
            agent.stop()
        delays = []
        for line in record.read_text().splitlines():
            r = json.loads(line)
            if r.get("event") != "request":
                continue
            for m in r["messages"]:
                if m.get("kind") == "event_batch" and m["event_name"] == "bench/packets":
                    delays.extend((r["received_ns"] - row["time_ns"]) / 1e6 for row in m.get("rows", []))
        delays.sort()
        if not delays:
            return None
        return {"rows": len(delays), "p50_ms": statistics.median(delays),
                "p99_ms": delays[min(len(delays) - 1, int(len(delays) * 0.99))]}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=str(ROOT / "build" / "release"))
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--size", type=int, default=64)
    p.add_argument("--rates", default="50000,100000,200000,400000,800000")
    p.add_argument("--helper-arg", action="append", default=[], help="extra helper option (repeatable)")
    p.add_argument("--only-helper", action="store_true")
    args = p.parse_args()
    build = Path(args.build)
    rates = [int(r) for r in args.rates.split(",")]

    results = {"helper": {}, "tcpdump": {}, "dumpcap": {}}
    with tempfile.TemporaryDirectory(prefix="tavro-bench-") as tmp:
        agent = Agent(Path(tmp) / "agent.jsonl", rows=False)
        try:
            for rate in rates:
                results["helper"][rate] = run_helper(build, agent.port, rate, args.seconds, args.size, args.helper_arg)
                print("helper", rate, results["helper"][rate], flush=True)
        finally:
            agent.stop()
    for rate in ([] if args.only_helper else rates):
        if shutil.which("tcpdump"):
            results["tcpdump"][rate] = run_tool(
                build, ["tcpdump", "-i", "lo", "-B", "8192", "-w", "/dev/null", "udp port 9"], rate, args.seconds,
                args.size, parse_tcpdump)
            print("tcpdump", rate, results["tcpdump"][rate], flush=True)
        if shutil.which("dumpcap"):
            results["dumpcap"][rate] = run_tool(
                build, ["dumpcap", "-i", "lo", "-B", "8", "-q", "-w", "/dev/null", "-f", "udp port 9"], rate,
                args.seconds, args.size, parse_dumpcap)
            print("dumpcap", rate, results["dumpcap"][rate], flush=True)

    print("\nhighest rate with zero kernel drops:")
    for name, by_rate in results.items():
        clean = [r for r, v in by_rate.items() if v["kernel_drops"] == 0]
        print(f"  {name:<8} {max(clean) if clean else 'none'}")
    print("\nCPU per packet (ns) by rate:")
    for name, by_rate in results.items():
        print(f"  {name:<8} " + "  ".join(f"{r}:{v['cpu_ns_per_packet']:.0f}" for r, v in by_rate.items()))
    rss = [v["peak_rss_mib"] for v in results["helper"].values()]
    if rss:
        print(f"\nhelper peak RSS: {max(rss):.1f} MiB")
    lat = latency(build, args.seconds)
    print(f"\nlatency at 10k packets/s, capture to agent: {lat}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
