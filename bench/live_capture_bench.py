#!/usr/bin/env python3
"""Live capture benchmark (not a test). Root only.

Builds a veth pair between two network namespaces of its own (MTU 1500,
offloads as the kernel sets them, on by default), sends 64-byte UDP
datagrams across it at a kept pace with tools/lo_flood (sendmmsg bursts),
and captures on the receiving end, one capturer at a time:

  helper:NAME   tavro-packet-helper, streaming to tools/counting_agent (a
                C++ gRPC agent on the capture namespace's loopback that
                counts batches and rows and measures latency)
  tcpdump-imm   tcpdump --immediate-mode -B 8192 -w /dev/null
  tcpdump       tcpdump -B 8192 -w /dev/null
  dumpcap       dumpcap -B 8 -w /dev/null

Cases run interleaved (every capturer at every rate, then the next round),
so that a loaded machine weighs on all of them alike. For each it reports
the kernel drops, the capturer's CPU per captured packet (user + sys of its
process while the sender runs and half a second after), its peak RSS and,
for the helper, packet batches per second, rows per batch and the delay
from a packet's kernel capture time to the agent receiving its row
(p50/p99), with the agent's own CPU per packet beside it. The table gives
the median of the runs.

Two more cases run in each round, at default settings:

  burst   --bursts bursts of --burst-count datagrams, each sent at once
          (sendmmsg, within a few ms), half a second apart, on the veth
          pair and on the capture namespace's own lo (MTU 65536), where a
          ring of fixed slots holds fewest frames: kernel drops, frames
          captured and, for the helper, rows at the agent
  lone    one datagram every 200 ms on the veth pair, for the helper only:
          the capture-to-agent delay of a packet on an otherwise idle link

  bench/live_capture_bench.py [--build build/release]
      [--helper new=build/release/src/helper/tavro-packet-helper]
      [--helper base=/path/to/tavro-packet-helper,--snaplen,1500]
      [--tools tcpdump-imm,tcpdump,dumpcap] [--rates 1000,10000,50000,200000]
      [--runs 3] [--seconds 3] [--offloads on|off] [--cores 2,3,4]
      [--bursts 3] [--burst-count 2000] [--burst-on veth,lo] [--lone-seconds 4]
      [--json results.jsonl] [--perf DIR]

--cores pins the capturer, the agent and the sender to those three cores.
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
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
UDP_PORT = 9


def cpu_seconds(pid):
    """CPU time of every live thread of `pid`, in nanosecond resolution
    (schedstat) where the kernel keeps it, else in clock ticks."""
    try:
        return sum(int((t / "schedstat").read_text().split()[0]) for t in Path(f"/proc/{pid}/task").iterdir()) / 1e9
    except (OSError, ValueError, IndexError):
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK


def peak_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True).stdout


class VethPair:
    """Two namespaces joined by a veth pair; names carry our pid so that
    concurrent runs never collide. Always torn down by close()."""

    def __init__(self, offloads):
        pid = os.getpid()
        self.send_ns, self.cap_ns = f"tvb{pid}s", f"tvb{pid}c"
        self.send_if, self.cap_if = f"tvs{pid}", f"tvc{pid}"
        self.send_ip, self.cap_ip = "10.253.0.1", "10.253.0.2"
        self.procs = []
        try:
            self._build(offloads)
        except BaseException:
            self.close()
            raise

    def _build(self, offloads):
        sh("ip", "netns", "add", self.send_ns)
        sh("ip", "netns", "add", self.cap_ns)
        sh("ip", "link", "add", self.send_if, "type", "veth", "peer", "name", self.cap_if)
        sh("ip", "link", "set", self.send_if, "netns", self.send_ns)
        sh("ip", "link", "set", self.cap_if, "netns", self.cap_ns)
        for ns, dev, ip in ((self.send_ns, self.send_if, self.send_ip), (self.cap_ns, self.cap_if, self.cap_ip)):
            # No IPv6 chatter (router solicitations, MLD) in the capture.
            self.run(ns, "sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1")
            self.run(ns, "ip", "link", "set", dev, "mtu", "1500")
            self.run(ns, "ip", "addr", "add", f"{ip}/30", "dev", dev)
            self.run(ns, "ip", "link", "set", dev, "up")
            self.run(ns, "ip", "link", "set", "lo", "up")
            if offloads == "off":
                self.run(ns, "ethtool", "-K", dev, "gro", "off", "gso", "off", "tso", "off")
        # A fixed neighbour: no ARP in the capture.
        mac = self.run(self.cap_ns, "cat", f"/sys/class/net/{self.cap_if}/address").strip()
        self.run(self.send_ns, "ip", "neigh", "replace", self.cap_ip, "lladdr", mac, "dev", self.send_if,
                 "nud", "permanent")
        # A socket on the destination port that is never read, so the
        # datagrams draw no ICMP port-unreachable replies.
        self.procs.append(self.spawn(self.cap_ns, [
            sys.executable, "-c",
            "import socket,signal;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
            f"s.bind(('{self.cap_ip}',{UDP_PORT}));signal.pause()"]))

    def run(self, ns, *argv):
        return sh("ip", "netns", "exec", ns, *argv)

    def spawn(self, ns, argv, core=None, **kw):
        pin = ["taskset", "-c", str(core)] if core is not None else []
        # ip netns exec and taskset both exec, so the pid is the program's.
        return subprocess.Popen(["ip", "netns", "exec", ns, *pin, *argv], **kw)

    def offload_state(self):
        return self.run(self.cap_ns, "ethtool", "-k", self.cap_if)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for ns in (self.send_ns, self.cap_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


class Bench:
    def __init__(self, args, net):
        self.args = args
        self.net = net
        self.cap_core, self.agent_core, self.send_core = args.cores
        self.build = Path(args.build)

    def flood(self, rate, seconds=None):
        out = sh("taskset", "-c", str(self.send_core), str(self.build / "tools" / "lo_flood"), "--rate", str(rate),
                 "--seconds", str(seconds or self.args.seconds), "--size", str(self.args.size), "--dst",
                 self.net.cap_ip, "--port", str(UDP_PORT), "--netns", self.net.send_ns)
        return json.loads(out)

    def bursts(self, where):
        """--bursts bursts of --burst-count datagrams, across the veth pair or
        on the capture namespace's lo; what was sent."""
        dst, ns = (self.net.cap_ip, self.net.send_ns) if where == "veth" else ("127.0.0.1", self.net.cap_ns)
        sent = 0
        for i in range(self.args.bursts):
            if i:
                time.sleep(0.5)
            out = sh("taskset", "-c", str(self.send_core), str(self.build / "tools" / "lo_flood"), "--count",
                     str(self.args.burst_count), "--size", str(self.args.size), "--dst", dst, "--port",
                     str(UDP_PORT), "--netns", ns)
            sent += json.loads(out)["sent"]
        return {"sent": sent}

    def perf(self, pid, label):
        """perf record of `pid` with call graphs while the sender runs, when
        --perf names a directory."""
        if not self.args.perf:
            return None
        out = Path(self.args.perf) / f"{label}-{int(time.time())}.data"
        return subprocess.Popen(["perf", "record", "-F", "1999", "--call-graph", "dwarf,16384", "-p", str(pid),
                                 "-o", str(out)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def measure(self, proc, send):
        """Runs `send` while `proc` captures; its CPU and peak RSS."""
        cpu0 = cpu_seconds(proc.pid)
        sent = send()
        time.sleep(0.5)
        cpu1 = cpu_seconds(proc.pid)
        return sent, cpu1 - cpu0, peak_rss_kib(proc.pid)

    def sender(self, case):
        """What a case sends: a rate, ("burst", where) or "lone"."""
        if case == "lone":
            return lambda: self.flood(5, self.args.lone_seconds)
        if isinstance(case, tuple):
            return lambda: self.bursts(case[1])
        return lambda: self.flood(case)

    def device(self, case):
        return "lo" if isinstance(case, tuple) and case[1] == "lo" else self.net.cap_if

    def helper(self, name, path, extra, rate):
        agent = self.net.spawn(self.net.cap_ns, [str(self.build / "tools" / "counting_agent")], core=self.agent_core,
                               stdout=subprocess.PIPE, text=True)
        try:
            port = int(agent.stdout.readline())
            helper = self.net.spawn(self.net.cap_ns, [
                path, "capture", "--interface", self.device(rate), "--name", "bench",
                "--agent-url", f"http://127.0.0.1:{port}", "--exclude-agent-addr", "127.0.0.1",
                "--exclude-agent-port", str(port), "--stats-interval", "1", *extra],
                core=self.cap_core, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                text=True)
            try:
                started = json.loads(helper.stdout.readline())
                assert started["type"] == "started", started
                time.sleep(0.5)
                perf = self.perf(helper.pid, f"helper-{name}-{rate}")
                a_cpu0 = cpu_seconds(agent.pid)
                sent, cpu, rss = self.measure(helper, self.sender(rate))
                a_cpu = cpu_seconds(agent.pid) - a_cpu0
                if perf:
                    perf.send_signal(signal.SIGINT)
                    perf.wait(timeout=60)
                helper.send_signal(signal.SIGTERM)
                stopped = {}
                for line in helper.stdout:
                    status = json.loads(line)
                    if status["type"] == "stopped":
                        stopped = status
                helper.wait(timeout=10)
            finally:
                if helper.poll() is None:
                    helper.kill()
                    helper.wait()
        finally:
            agent.send_signal(signal.SIGTERM)
            summary = json.loads(agent.stdout.readline() or "{}")
            if summary.get("undecodable"):
                print(f"counting agent: {summary['undecodable']} batches without a readable time column",
                      file=sys.stderr)
            agent.wait(timeout=10)
        captured = stopped.get("packets_read", 0)
        packets = summary.get("events", {}).get("bench/packets", {"batches": 0, "rows": 0})
        return {"capturer": f"helper:{name}", "rate": label(rate), "sent": sent["sent"], "captured": captured,
                "kernel_drops": stopped.get("kernel_drops", -1), "reason": stopped.get("reason"),
                "cpu_us_per_packet": cpu * 1e6 / max(captured, 1), "peak_rss_mib": rss / 1024,
                "batches_per_s": packets["batches"] / self.seconds(rate),
                "rows_per_batch": packets["rows"] / max(packets["batches"], 1), "rows_at_agent": packets["rows"],
                "latency_p50_ms": summary.get("latency_p50_ms"), "latency_p99_ms": summary.get("latency_p99_ms"),
                "latency_max_ms": summary.get("latency_max_ms"),
                "agent_cpu_us_per_packet": a_cpu * 1e6 / max(captured, 1)}

    def seconds(self, case):
        if case == "lone":
            return self.args.lone_seconds
        if isinstance(case, tuple):
            return self.args.bursts * 0.5
        return self.args.seconds

    def tool(self, name, rate):
        dev = self.device(rate)
        argv, parse = {
            "tcpdump-imm": (["tcpdump", "-n", "-i", dev, "--immediate-mode", "-B", "8192", "-w", "/dev/null"],
                            parse_tcpdump),
            "tcpdump": (["tcpdump", "-n", "-i", dev, "-B", "8192", "-w", "/dev/null"], parse_tcpdump),
            "dumpcap": (["dumpcap", "-i", dev, "-B", "8", "-q", "-w", "/dev/null"], parse_dumpcap),
        }[name]
        proc = self.net.spawn(self.net.cap_ns, argv, core=self.cap_core, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(1.0)
            sent, cpu, rss = self.measure(proc, self.sender(rate))
            proc.send_signal(signal.SIGINT)
            err = proc.communicate(timeout=20)[1]
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        captured, drops = parse(err)
        return {"capturer": name, "rate": label(rate), "sent": sent["sent"], "captured": captured, "kernel_drops": drops,
                "cpu_us_per_packet": cpu * 1e6 / max(captured, 1), "peak_rss_mib": rss / 1024}


def label(case):
    """A case's name in the results: its rate, "burst lo", "burst veth" or
    "lone"."""
    return f"{case[0]} {case[1]}" if isinstance(case, tuple) else case


def parse_tcpdump(err):
    captured = int(re.search(r"(\d+) packets? captured", err).group(1))
    drops = int(re.search(r"(\d+) packets? dropped by kernel", err).group(1))
    return captured, drops


def parse_dumpcap(err):
    captured = int(re.search(r"Packets captured: (\d+)", err).group(1))
    m = re.search(r"received/dropped on interface '[^']*': (\d+)/(\d+)", err)
    return captured, int(m.group(2)) if m else -1


def med(rows, key):
    vals = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(vals) if vals else None


RATE_COLUMNS = [("kernel_drops", "drops", "{:.0f}"), ("cpu_us_per_packet", "µs CPU/pkt", "{:.2f}"),
                ("peak_rss_mib", "peak RSS MiB", "{:.1f}"), ("batches_per_s", "batches/s", "{:.0f}"),
                ("rows_per_batch", "rows/batch", "{:.1f}"), ("latency_p50_ms", "p50 ms", "{:.1f}"),
                ("latency_p99_ms", "p99 ms", "{:.1f}"), ("agent_cpu_us_per_packet", "agent µs/pkt", "{:.2f}")]
BURST_COLUMNS = [("sent", "sent", "{:.0f}"), ("captured", "captured", "{:.0f}"), ("kernel_drops", "drops", "{:.0f}"),
                 ("rows_at_agent", "rows at agent", "{:.0f}"), ("peak_rss_mib", "peak RSS MiB", "{:.1f}")]
LONE_COLUMNS = [("sent", "sent", "{:.0f}"), ("rows_at_agent", "rows at agent", "{:.0f}"),
                ("latency_p50_ms", "p50 ms", "{:.1f}"), ("latency_p99_ms", "p99 ms", "{:.1f}"),
                ("latency_max_ms", "max ms", "{:.1f}"), ("cpu_us_per_packet", "µs CPU/pkt", "{:.0f}")]


def table(results, capturers, rates, cols=RATE_COLUMNS, head="packets/s"):
    lines = [f"| capturer | {head} | " + " | ".join(c[1] for c in cols) + " |",
             "|---|---|" + "---|" * len(cols)]
    for rate in rates:
        for cap in capturers:
            rows = [r for r in results if r["capturer"] == cap and r["rate"] == rate]
            if not rows:
                continue
            cells = []
            for key, _, fmt in cols:
                v = med(rows, key)
                cells.append("" if v is None else fmt.format(v))
            lines.append(f"| {cap} | {rate} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def interrupted(*_):
    # Unwinds through the finally blocks, which remove the namespaces.
    raise KeyboardInterrupt


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=str(ROOT / "build" / "release"))
    p.add_argument("--helper", action="append", default=[],
                   help="NAME=PATH[,extra,args] of a helper binary (repeatable); default: this build's")
    p.add_argument("--tools", default="tcpdump-imm,tcpdump,dumpcap")
    p.add_argument("--rates", default="1000,10000,50000,200000")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--size", type=int, default=64, help="UDP payload bytes")
    p.add_argument("--offloads", choices=("on", "off"), default="on")
    p.add_argument("--cores", default="2,3,4", help="capturer,agent,sender cores")
    p.add_argument("--bursts", type=int, default=3, help="bursts per burst case (0: no burst cases)")
    p.add_argument("--burst-count", type=int, default=2000, help="datagrams per burst")
    p.add_argument("--burst-on", default="veth,lo", help="where the burst cases send: veth, lo or both")
    p.add_argument("--lone-seconds", type=float, default=4.0,
                   help="length of the lone-packet case, one datagram every 200 ms (0: none)")
    p.add_argument("--json", help="also append every case as a JSON line to this file")
    p.add_argument("--perf", help="record each helper run with perf into this directory (its CPU figures then "
                                  "include perf's own cost)")
    args = p.parse_args()
    args.cores = [int(c) for c in args.cores.split(",")]
    if os.geteuid() != 0:
        raise SystemExit("live_capture_bench: needs root (namespaces, veth, capture)")
    build = Path(args.build)
    helpers = []
    for spec in args.helper or [f"this={build / 'src' / 'helper' / 'tavro-packet-helper'}"]:
        name, _, rest = spec.partition("=")
        path, *extra = rest.split(",")
        helpers.append((name, path, extra))
    tools = [t for t in args.tools.split(",") if t and shutil.which(t.split("-")[0])]
    rates = [int(r) for r in args.rates.split(",")]
    capturers = [f"helper:{h[0]}" for h in helpers] + tools
    # Bursts against the block-ring tools only: the others' rings are what
    # the case is about, and dumpcap is the anchor.
    burst_tools = [t for t in tools if t != "tcpdump-imm"]
    bursts = [("burst", w) for w in args.burst_on.split(",") if w] if args.bursts > 0 else []

    net = VethPair(args.offloads)
    signal.signal(signal.SIGTERM, interrupted)
    results = []
    out = open(args.json, "a") if args.json else None
    try:
        bench = Bench(args, net)
        offload = [ln.strip() for ln in net.offload_state().splitlines()
                   if ln.split(":")[0] in ("tcp-segmentation-offload", "generic-segmentation-offload",
                                           "generic-receive-offload")]
        print(f"# veth {net.cap_if}: {'; '.join(offload)}; cores {args.cores}", flush=True)
        for run in range(args.runs):
            cases = [(rate, tools) for rate in rates] + [(b, burst_tools) for b in bursts]
            if args.lone_seconds > 0:
                cases.append(("lone", []))
            for case, case_tools in cases:
                done = len(results)
                for name, path, extra in helpers:
                    results.append(bench.helper(name, path, extra, case))
                    print(json.dumps(results[-1]), flush=True)
                for tool in case_tools:
                    results.append(bench.tool(tool, case))
                    print(json.dumps(results[-1]), flush=True)
                if out:
                    for r in results[done:]:
                        out.write(json.dumps({"run": run, "offloads": args.offloads, **r}) + "\n")
                    out.flush()
    finally:
        net.close()
        if out:
            out.close()
    print()
    print(f"medians of {args.runs} runs, {args.seconds:g} s at each rate, {args.size}-byte UDP payloads, "
          f"offloads {args.offloads}")
    print(table(results, capturers, rates))
    if bursts:
        print()
        print(f"bursts: {args.bursts} of {args.burst_count} datagrams each, 0.5 s apart; medians of {args.runs} runs")
        print(table(results, capturers, [label(b) for b in bursts], BURST_COLUMNS, "case"))
    if args.lone_seconds > 0:
        print()
        print(f"lone packets: one every 200 ms for {args.lone_seconds:g} s on the veth pair; medians of {args.runs} runs")
        print(table(results, capturers, ["lone"], LONE_COLUMNS, "case"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
