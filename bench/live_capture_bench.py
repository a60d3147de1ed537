#!/usr/bin/env python3
"""Live capture benchmark (not a test). Root only.

Builds a veth pair between two network namespaces of its own (MTU 9000 by
default, offloads as the kernel sets them, on by default), sends 64-byte UDP
datagrams across it at a kept pace with tools/lo_flood (sendmmsg bursts),
and captures on the receiving end, one capturer at a time:

  helper:NAME   tavro-packet-helper, streaming to tools/counting_agent (a
                C++ gRPC agent on the capture namespace's loopback that
                counts requests, messages, batches and rows and measures
                latency)
  dumpcap       dumpcap -B 8 -w /dev/null, with tools/publish_floor beside
                it on the same core: a plain gRPC client writing to its own
                counting agent the requests per second, messages per
                request and bytes per message that the helper wrote in the
                same case of the same round (one such run per helper)
  floor:NAME    that run's dumpcap plus its plain client: the least a
                capturer that publishes what helper NAME published can cost
  tcpdump-imm   tcpdump --immediate-mode -B 8192 -w /dev/null (when installed)
  tcpdump       tcpdump -B 8192 -w /dev/null (when installed)

The rates are packets per second; 0 is an idle link. The idle and 5 pkt/s
cases last --quiet-seconds, the others --seconds; the 5 pkt/s case is also
the lone-packet case, a packet on an otherwise idle link. Cases run
interleaved (every capturer at every rate, then the next round), so that a
loaded machine weighs on all of them alike. For each it reports the kernel
drops, the capturer's CPU (every thread's, from schedstat, sampled through
the window so that threads that end in it still count) per captured packet
and per second, its thread runs per second (timeslices, the third field of
schedstat), its peak RSS and, for the helper, what the agent received in
the window (requests per second, messages per request, bytes per message,
Arrow batches per request), packet batches per second, rows per batch and
the delay from a packet's kernel capture time to the agent receiving its
row (p50/p99), with the agent's own CPU per packet beside it. Tables give
the median of the runs, then every thread of the helper and the floor at
idle and 1k pkt/s, then the helper's main thread (the read loop's) per
wake-up and per packet batch at the agent beside the helper's CPU per
packet against dumpcap's alone, then each target of the issue against the
same run.

Three more cases run in each round, at default settings:

  burst   --bursts bursts of --burst-count datagrams, each sent at once
          (sendmmsg, within a few ms), half a second apart, on the veth
          pair and on the capture namespace's own lo (MTU 65536), where a
          ring of fixed slots holds fewest frames: kernel drops, frames
          captured and, for the helper, rows at the agent
  large   --large-transfers TCP transfers of --large-mib MiB each, half a
          second apart, on the capture namespace's own lo, whose segments
          travel as GSO frames of about 64 KiB: drops against the frames
          seen, and peak RSS
  jumbo   --jumbo-bursts bursts of --jumbo-count back-to-back datagrams of
          --jumbo-size bytes (8972: 9014-byte frames at MTU 9000) on the veth
          pair, half a second apart; "jumbo hog" the same with a busy loop
          pinned to the capturer's core: drops against dumpcap's, peak RSS

One more when --soak-seconds is given: "soak", --soak-rate packets/s for that
long, for the helper's decode_stall_ns and emit_stall_ns (the back-pressure
it waited on) and the latency tail at the agent.

  bench/live_capture_bench.py [--build build/release]
      [--helper new=build/release/src/helper/tavro-packet-helper]
      [--helper base=/path/to/tavro-packet-helper,--snaplen,1500]
      [--tools tcpdump-imm,tcpdump,dumpcap] [--rates 0,5,1000,10000,50000,200000]
      [--runs 3] [--seconds 3] [--quiet-seconds 4] [--offloads on|off]
      [--cores 2,3,4] [--bursts 3] [--burst-count 2000] [--burst-on veth,lo]
      [--large-mib 50] [--large-transfers 3] [--mtu 9000] [--jumbo-bursts 3] [--jumbo-count 10000]
      [--jumbo-size 8972] [--jumbo-hog on|off|both] [--soak-seconds 0] [--soak-rate 10000]
      [--json results.jsonl] [--perf DIR] [--perf-freq 1999]

--cores pins the capturer (and the plain client), the agent and the sender
to those three cores.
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
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
UDP_PORT = 9
QUIET = (0, 5)
# The targets.
CPU_RATIO_MAX = 1.5
# Tighter at the high rates, where the per-packet work dominates.
CPU_RATIO_MAX_AT = {"50000": 1.25, "200000": 1.25}
MAIN_THREAD_CASE, MAIN_THREAD_MAX_MS_PER_S = "1000", 4.0
RSS_MAX_MIB = 64
P99_MAX_MS = 150
LONE_P99_MAX_MS = 120
LARGE_DROP_SLACK_POINTS = 1.0
JUMBO_DROP_SLACK_POINTS = 1.0
# Keeps one core busy: the capturer's, pinned beside it.
HOG = "while True: pass"


def read_schedstat(pid):
    """{tid: (thread name, CPU ns, timeslices run)} of every live thread."""
    out = {}
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return out
    for t in tasks:
        try:
            cpu, _, runs = t.joinpath("schedstat").read_text().split()[:3]
            out[t.name] = (t.joinpath("comm").read_text().strip(), int(cpu), int(runs))
        except (OSError, ValueError):
            continue
    return out


class ThreadMeter:
    """CPU and timeslices of every thread of some processes over a window.
    Polls while it runs, so that a thread that ends inside the window still
    counts with what it had at the last poll; one that starts inside it
    counts from zero."""

    POLL_S = 0.1

    def __init__(self, *pids):
        self.pids = pids
        self.first = {pid: read_schedstat(pid) for pid in pids}
        self.last = {pid: dict(v) for pid, v in self.first.items()}
        self.t0 = time.monotonic()
        self.done = threading.Event()
        self.poller = threading.Thread(target=self._poll, daemon=True)
        self.poller.start()

    def _poll(self):
        while not self.done.wait(self.POLL_S):
            self._sample()

    def _sample(self):
        for pid in self.pids:
            self.last[pid].update(read_schedstat(pid))

    def stop(self):
        """{pid: {"window_s", "cpu_s", "runs", "threads": {name: [count, cpu_s, runs]},
        "main": [cpu_s, runs]}}, where main is the thread whose id is the
        process id."""
        self.done.set()
        self.poller.join()
        self._sample()
        window = time.monotonic() - self.t0
        out = {}
        for pid in self.pids:
            threads = {}
            cpu = runs = 0
            main = [0.0, 0]
            for tid, (name, c, r) in self.last[pid].items():
                _, c0, r0 = self.first[pid].get(tid, (name, 0, 0))
                dc, dr = (c - c0) / 1e9, r - r0
                if tid == str(pid):
                    main = [dc, dr]
                cpu += dc
                runs += dr
                slot = threads.setdefault(name, [0, 0.0, 0])
                slot[0] += 1
                slot[1] += dc
                slot[2] += dr
            out[pid] = {"window_s": window, "cpu_s": cpu, "runs": runs, "threads": threads, "main": main}
        return out


def per_second(meter):
    """CPU ms/s, runs/s and the per-thread-name figures of one process."""
    w = meter["window_s"]
    return {"cpu_ms_per_s": meter["cpu_s"] * 1e3 / w, "runs_per_s": meter["runs"] / w,
            "threads": {name: {"count": n, "cpu_ms_per_s": c * 1e3 / w, "runs_per_s": r / w}
                        for name, (n, c, r) in meter["threads"].items()}}


def peak_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def reap(proc, timeout):
    """Waits for `proc` (our child: ip netns exec and taskset exec the
    program) and returns its peak RSS over its whole life, the stop
    included, in KiB; None when it had to be killed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return usage.ru_maxrss
        time.sleep(0.02)
    return None


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True).stdout


class VethPair:
    """Two namespaces joined by a veth pair; names carry our pid so that
    concurrent runs never collide. Always torn down by close()."""

    def __init__(self, offloads, mtu):
        pid = os.getpid()
        self.mtu = mtu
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
            self.run(ns, "ip", "link", "set", dev, "mtu", str(self.mtu))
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


class Agent:
    """A counting agent in the capture namespace; its totals can be read at
    any time, and its summary (latency included) when it ends."""

    def __init__(self, net, path, core):
        self.proc = net.spawn(net.cap_ns, [str(path)], core=core,
                              stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def totals(self):
        self.proc.send_signal(signal.SIGUSR1)
        return json.loads(self.proc.stdout.readline())

    def finish(self):
        if self.proc.poll() is not None:
            return {}
        self.proc.send_signal(signal.SIGTERM)
        summary = json.loads(self.proc.stdout.readline() or "{}")
        self.proc.wait(timeout=10)
        return summary


def event_totals(totals, event=None):
    events = totals.get("events", {})
    if event is not None:
        e = events.get(event, {})
        return e.get("batches", 0), e.get("rows", 0)
    return sum(e["batches"] for e in events.values()), sum(e["rows"] for e in events.values())


def agent_flow(before, after, window):
    """What the agent received between two readings of its totals."""
    requests = after["requests"] - before["requests"]
    messages = after["messages"] - before["messages"]
    request_bytes = after["request_bytes"] - before["request_bytes"]
    batches = event_totals(after)[0] - event_totals(before)[0]
    pkt_batches = event_totals(after, "bench/packets")[0] - event_totals(before, "bench/packets")[0]
    pkt_rows = event_totals(after, "bench/packets")[1] - event_totals(before, "bench/packets")[1]
    return {"window_s": window, "requests": requests, "messages": messages, "request_bytes": request_bytes,
            "requests_per_s": requests / window,
            "messages_per_request": messages / requests if requests else None,
            "bytes_per_message": request_bytes / messages if messages else None,
            "batches_per_request": batches / requests if requests else None,
            "batches_per_s": pkt_batches / window,
            "rows_per_batch": pkt_rows / pkt_batches if pkt_batches else None}


# Moves --large-mib MiB through one TCP connection on the namespace's lo.
TCP_TRANSFER = """
import socket, sys, threading
total = int(sys.argv[1]) << 20
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
got = [0]
def sink():
    c, _ = srv.accept()
    buf = bytearray(1 << 20)
    while True:
        n = c.recv_into(buf)
        if not n:
            break
        got[0] += n
reader = threading.Thread(target=sink)
reader.start()
cli = socket.create_connection(srv.getsockname())
chunk = bytes(1 << 20)
for _ in range(total >> 20):
    cli.sendall(chunk)
cli.close()
reader.join()
assert got[0] == total, got[0]
"""


class Bench:
    def __init__(self, args, net):
        self.args = args
        self.net = net
        self.cap_core, self.agent_core, self.send_core = args.cores
        self.build = Path(args.build)
        self.agent = Path(args.agent) if args.agent else self.build / "tools" / "counting_agent"

    def flood(self, rate, seconds):
        out = sh("taskset", "-c", str(self.send_core), str(self.build / "tools" / "lo_flood"), "--rate", str(rate),
                 "--seconds", str(seconds), "--size", str(self.args.size), "--dst",
                 self.net.cap_ip, "--port", str(UDP_PORT), "--netns", self.net.send_ns)
        return json.loads(out)

    def bursts(self, where, bursts=None, count=None, size=None):
        """`bursts` bursts (--bursts) of `count` (--burst-count) datagrams of
        `size` bytes (--size), across the veth pair or on the capture
        namespace's lo; what was sent."""
        bursts = self.args.bursts if bursts is None else bursts
        count = self.args.burst_count if count is None else count
        size = self.args.size if size is None else size
        dst, ns = (self.net.cap_ip, self.net.send_ns) if where == "veth" else ("127.0.0.1", self.net.cap_ns)
        sent = 0
        for i in range(bursts):
            if i:
                time.sleep(0.5)
            out = sh("taskset", "-c", str(self.send_core), str(self.build / "tools" / "lo_flood"), "--count",
                     str(count), "--size", str(size), "--dst", dst, "--port", str(UDP_PORT), "--netns", ns)
            sent += json.loads(out)["sent"]
        return {"sent": sent}

    def jumbo(self, hog):
        """--jumbo-bursts bursts of --jumbo-count datagrams of --jumbo-size
        bytes across the veth pair, with a busy loop on the capturer's core
        when `hog`."""
        hogger = subprocess.Popen(["taskset", "-c", str(self.cap_core), sys.executable, "-c", HOG]) if hog else None
        try:
            if hogger:
                time.sleep(0.2)
            return self.bursts("veth", self.args.jumbo_bursts, self.args.jumbo_count, self.args.jumbo_size)
        finally:
            if hogger:
                hogger.kill()
                hogger.wait()

    def tcp_transfers(self):
        """--large-transfers TCP transfers on the capture namespace's lo,
        half a second apart: one alone is at the mercy of how the sender
        and the capturer happen to be scheduled on a shared machine."""
        for i in range(self.args.large_transfers):
            if i:
                time.sleep(0.5)
            self.net.run(self.net.cap_ns, "taskset", "-c", str(self.send_core), sys.executable, "-c", TCP_TRANSFER,
                         str(self.args.large_mib))
        return {"sent": None}

    def idle(self):
        time.sleep(self.args.quiet_seconds)
        return {"sent": 0}

    def perf(self, pid, label):
        """perf record of `pid` with call graphs while the sender runs, when
        --perf names a directory."""
        if not self.args.perf:
            return None
        out = Path(self.args.perf) / f"{label}-{int(time.time())}.data"
        return subprocess.Popen(["perf", "record", "-F", str(self.args.perf_freq), "--call-graph", "dwarf,16384", "-p", str(pid),
                                 "-o", str(out)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def measure(self, pids, send):
        """Runs `send` while the processes `pids` work; what was sent and the
        CPU and runs of each over the window (the send and half a second
        after)."""
        meter = ThreadMeter(*pids)
        sent = send()
        time.sleep(0.5)
        return sent, meter.stop()

    def sender(self, case):
        """What a case sends: a rate (0: nothing), ("burst", where) or
        ("large",)."""
        if case == ("large",):
            return self.tcp_transfers
        if isinstance(case, tuple) and case[:1] == ("jumbo",):
            return lambda: self.jumbo(case == ("jumbo", "hog"))
        if case == ("soak",):
            return lambda: self.flood(self.args.soak_rate, self.args.soak_seconds)
        if isinstance(case, tuple):
            return lambda: self.bursts(case[1])
        if case == 0:
            return self.idle
        return lambda: self.flood(case, self.seconds(case))

    def device(self, case):
        return "lo" if isinstance(case, tuple) and case[-1] in ("lo", "large") else self.net.cap_if

    def seconds(self, rate):
        return self.args.quiet_seconds if rate in QUIET else self.args.seconds

    def helper(self, name, path, extra, case):
        agent = Agent(self.net, self.agent, self.agent_core)
        summary = {}
        try:
            helper = self.net.spawn(self.net.cap_ns, [
                path, "capture", "--interface", self.device(case), "--name", "bench",
                "--agent-url", f"http://127.0.0.1:{agent.port}", "--exclude-agent-addr", "127.0.0.1",
                "--exclude-agent-port", str(agent.port), "--stats-interval", "1", *extra],
                core=self.cap_core, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                text=True)
            try:
                started = json.loads(helper.stdout.readline())
                assert started["type"] == "started", started
                # The status lines are read as they come: a pipe left full
                # would block the helper's loop on its next line (after a
                # minute or two of them), a stall of the harness's making.
                statuses = []
                reader = threading.Thread(target=lambda: statuses.extend(map(json.loads, helper.stdout)),
                                          daemon=True)
                reader.start()
                time.sleep(0.5)
                perf = self.perf(helper.pid, f"helper-{name}-{label(case).replace(' ', '-')}")
                before = agent.totals()
                sent, meters = self.measure([helper.pid, agent.proc.pid], self.sender(case))
                after = agent.totals()
                rss = peak_rss_kib(helper.pid)
                if perf:
                    perf.send_signal(signal.SIGINT)
                    perf.wait(timeout=60)
                helper.send_signal(signal.SIGTERM)
                reader.join(timeout=10)
                stopped = next((st for st in statuses if st["type"] == "stopped"), {})
                rss = max(rss, reap(helper, 10) or 0)
            finally:
                if helper.poll() is None:
                    helper.kill()
                    helper.wait()
        finally:
            summary = agent.finish()
            if summary.get("undecodable"):
                print(f"counting agent: {summary['undecodable']} batches without a readable time column",
                      file=sys.stderr)
        captured = stopped.get("packets_read", 0)
        drops = stopped.get("kernel_drops", -1)
        # The helper's own view of its waits: time inside the decoder (the
        # dissection included) and time blocked on the pipeline.
        stalls = {f"{k[:-3]}_ms": stopped[k] / 1e6 if k in stopped else None
                  for k in ("decode_stall_ns", "emit_stall_ns")}
        # The most the emit stall grew between two status lines: a wait on
        # the pipeline shows there, spread over a run it does not.
        lines = [st for st in statuses if "emit_stall_ns" in st]
        stalls["emit_stall_max_ms_per_line"] = max(
            ((b["emit_stall_ns"] - a["emit_stall_ns"]) / 1e6 for a, b in zip(lines, lines[1:])), default=None)
        mine, agents = meters[helper.pid], meters[agent.proc.pid]
        flow = agent_flow(before, after, mine["window_s"])
        _, rows_at_agent = event_totals(summary or after, "bench/packets")
        main_cpu_s, main_runs = mine["main"]
        batches = flow.get("batches_per_s")
        return {"capturer": f"helper:{name}", "rate": label(case), "sent": sent["sent"], "captured": captured,
                "kernel_drops": drops, "drop_pct": drop_pct(captured, drops), "reason": stopped.get("reason"),
                "cpu_us_per_packet": mine["cpu_s"] * 1e6 / captured if captured else None,
                **per_second(mine), "peak_rss_mib": rss / 1024, **flow, "rows_at_agent": rows_at_agent,
                **stalls, "decode_stall_us_per_packet":
                    stalls["decode_stall_ms"] * 1e3 / captured if captured and stalls["decode_stall_ms"] else None,
                # The read loop's thread: what it costs per wake-up (a run
                # of its timeslices) and per packet batch the agent got.
                "main_cpu_ms_per_s": main_cpu_s * 1e3 / mine["window_s"],
                "main_runs_per_s": main_runs / mine["window_s"],
                "main_us_per_run": main_cpu_s * 1e6 / main_runs if main_runs else None,
                "main_us_per_batch": (main_cpu_s * 1e6 / mine["window_s"] / batches) if batches else None,
                **{k: latency(summary, k) for k in ("latency_p50_ms", "latency_p99_ms", "latency_max_ms")},
                "agent_cpu_us_per_packet": agents["cpu_s"] * 1e6 / captured if captured else None}

    def tool(self, name, case, replay=None):
        """One capture by `name`; for dumpcap with `replay` (a helper's
        result), the plain client beside it writes what that helper wrote,
        and a floor row follows dumpcap's."""
        dev = self.device(case)
        argv, parse = {
            "tcpdump-imm": (["tcpdump", "-n", "-i", dev, "--immediate-mode", "-B", "8192", "-w", "/dev/null"],
                            parse_tcpdump),
            "tcpdump": (["tcpdump", "-n", "-i", dev, "-B", "8192", "-w", "/dev/null"], parse_tcpdump),
            "dumpcap": (["dumpcap", "-i", dev, "-B", "8", "-q", "-w", "/dev/null"], parse_dumpcap),
        }[name]
        proc = self.net.spawn(self.net.cap_ns, argv, core=self.cap_core, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        agent = client = None
        written = {}
        try:
            time.sleep(1.0)
            pids = [proc.pid]
            if replay:
                agent = Agent(self.net, self.agent, self.agent_core)
                client = self.net.spawn(self.net.cap_ns, [
                    str(self.build / "tools" / "publish_floor"), "--target", f"127.0.0.1:{agent.port}",
                    "--requests", str(replay["requests"]), "--seconds", f"{replay['window_s']:.3f}",
                    "--messages-per-request", f"{replay['messages_per_request'] or 0:.4f}",
                    "--bytes-per-message", f"{replay['bytes_per_message'] or 0:.1f}"],
                    core=self.cap_core, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                ready = client.stdout.readline().strip()
                assert ready == "ready", ready
                pids.append(client.pid)
                client.stdin.write("go\n")
                client.stdin.flush()
            sent, meters = self.measure(pids, self.sender(case))
            rss = peak_rss_kib(proc.pid)
            if client:
                client.stdin.close()
                written = json.loads(client.stdout.readline() or "{}")
                client.wait(timeout=10)
            proc.send_signal(signal.SIGINT)
            err = proc.stderr.read()
            rss = max(rss, reap(proc, 20) or 0)
        finally:
            for p in (client, proc):
                if p is not None and p.poll() is None:
                    p.kill()
                    p.wait()
            if agent:
                agent.finish()
        captured, drops = parse(err)
        mine = meters[proc.pid]
        row = {"capturer": name, "rate": label(case), "sent": sent["sent"], "captured": captured,
               "kernel_drops": drops, "drop_pct": drop_pct(captured, drops),
               "cpu_us_per_packet": mine["cpu_s"] * 1e6 / captured if captured else None,
               **per_second(mine), "peak_rss_mib": rss / 1024}
        if not client:
            return [row]
        off = replay_gap(replay, written)
        if off:
            print(f"publish_floor at {label(case)} did not write what {replay['capturer']} wrote: {off}",
                  file=sys.stderr)
        theirs = meters[client.pid]
        both = {"window_s": mine["window_s"], "cpu_s": mine["cpu_s"] + theirs["cpu_s"],
                "runs": mine["runs"] + theirs["runs"],
                "threads": {**{f"{name}: {k}": v for k, v in mine["threads"].items()},
                            **{f"client: {k}": v for k, v in theirs["threads"].items()}}}
        w = mine["window_s"]
        requests, messages = written.get("requests", 0), written.get("messages", 0)
        floor = {"capturer": f"floor:{replay['capturer'].split(':', 1)[1]}", "rate": label(case),
                 "sent": sent["sent"], "captured": captured, "kernel_drops": drops,
                 "drop_pct": drop_pct(captured, drops),
                 "cpu_us_per_packet": both["cpu_s"] * 1e6 / captured if captured else None, **per_second(both),
                 "client_cpu_ms_per_s": theirs["cpu_s"] * 1e3 / w,
                 "requests_per_s": requests / w, "messages_per_request": messages / requests if requests else None,
                 "bytes_per_message": written.get("request_bytes", 0) / messages if messages else None}
        return [row, floor]


def replay_gap(helper, written):
    """What the plain client wrote that differs from the helper's flow it
    replayed (more than 1 % per message, or another count of requests);
    empty when it matches."""
    gaps = []
    if written.get("requests") != helper["requests"]:
        gaps.append(f"{written.get('requests')} requests, not {helper['requests']}")
    messages = written.get("messages", 0)
    for key, mine, theirs in (
            ("messages", messages, helper["messages"]),
            ("bytes per message", written.get("request_bytes", 0) / messages if messages else 0,
             helper["bytes_per_message"] or 0)):
        if abs(mine - theirs) > 0.01 * max(theirs, 1):
            gaps.append(f"{key} {mine:.0f}, not {theirs:.0f}")
    return "; ".join(gaps)


def label(case):
    """A case's name in the results: "idle", its rate, "burst lo",
    "burst veth", "large", "jumbo", "jumbo hog" or "soak"."""
    if isinstance(case, tuple):
        return " ".join(case)
    return "idle" if case == 0 else str(case)


def latency(summary, key):
    """A latency figure of the agent's summary; none when no row arrived
    (the agent writes -1)."""
    v = summary.get(key)
    return v if v is not None and v >= 0 else None


def drop_pct(captured, drops):
    return 100.0 * drops / (captured + drops) if drops >= 0 and captured + drops > 0 else None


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


def pick(results, capturer, case):
    return [r for r in results if r["capturer"] == capturer and r["rate"] == case]


RATE_COLUMNS = [("kernel_drops", "drops", "{:.0f}"), ("cpu_us_per_packet", "µs CPU/pkt", "{:.2f}"),
                ("cpu_ms_per_s", "CPU ms/s", "{:.1f}"), ("runs_per_s", "runs/s", "{:.0f}"),
                ("peak_rss_mib", "peak RSS MiB", "{:.1f}"), ("requests_per_s", "req/s", "{:.1f}"),
                ("messages_per_request", "msgs/req", "{:.1f}"), ("bytes_per_message", "bytes/msg", "{:.0f}"),
                ("batches_per_request", "batches/req", "{:.1f}"), ("batches_per_s", "pkt batches/s", "{:.0f}"),
                ("rows_per_batch", "rows/batch", "{:.1f}"), ("latency_p50_ms", "p50 ms", "{:.1f}"),
                ("latency_p99_ms", "p99 ms", "{:.1f}"), ("agent_cpu_us_per_packet", "agent µs/pkt", "{:.2f}")]
SOAK_COLUMNS = [("captured", "captured", "{:.0f}"), ("rows_at_agent", "rows at agent", "{:.0f}"),
                ("kernel_drops", "drops", "{:.0f}"), ("decode_stall_ms", "decode_stall ms", "{:.0f}"),
                ("decode_stall_us_per_packet", "decode_stall µs/pkt", "{:.2f}"),
                ("emit_stall_ms", "emit_stall ms", "{:.1f}"),
                ("emit_stall_max_ms_per_line", "emit_stall max ms/s", "{:.1f}"),
                ("cpu_us_per_packet", "µs CPU/pkt", "{:.2f}"),
                ("main_runs_per_s", "main runs/s", "{:.1f}"), ("peak_rss_mib", "peak RSS MiB", "{:.1f}"),
                ("latency_p50_ms", "p50 ms", "{:.1f}"), ("latency_p99_ms", "p99 ms", "{:.1f}"),
                ("latency_max_ms", "max ms", "{:.1f}")]
BURST_COLUMNS = [("sent", "sent", "{:.0f}"), ("captured", "captured", "{:.0f}"), ("kernel_drops", "drops", "{:.0f}"),
                 ("drop_pct", "drops %", "{:.1f}"), ("rows_at_agent", "rows at agent", "{:.0f}"),
                 ("peak_rss_mib", "peak RSS MiB", "{:.1f}")]


def table(results, capturers, cases, cols=RATE_COLUMNS, head="packets/s"):
    lines = [f"| capturer | {head} | " + " | ".join(c[1] for c in cols) + " |",
             "|---|---|" + "---|" * len(cols)]
    for case in cases:
        for cap in capturers:
            rows = pick(results, cap, case)
            if not rows:
                continue
            cells = []
            for key, _, fmt in cols:
                v = med(rows, key)
                cells.append("" if v is None else fmt.format(v))
            lines.append(f"| {cap} | {case} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def thread_table(results, capturers, cases):
    """Every thread name of each capturer: how many, CPU ms/s, runs/s
    (medians over the runs, a run without that name counting 0)."""
    lines = ["| capturer | packets/s | thread | count | CPU ms/s | runs/s |", "|---|---|---|---|---|---|"]
    for case in cases:
        for cap in capturers:
            rows = pick(results, cap, case)
            names = sorted({n for r in rows for n in r.get("threads", {})})
            per_name = []
            for n in names:
                got = [r["threads"].get(n, {"count": 0, "cpu_ms_per_s": 0.0, "runs_per_s": 0.0}) for r in rows]
                per_name.append((statistics.median(g["cpu_ms_per_s"] for g in got), n, got))
            for cpu, n, got in sorted(per_name, reverse=True):
                lines.append(f"| {cap} | {case} | {n} | {statistics.median(g['count'] for g in got):.0f} | "
                             f"{cpu:.2f} | {statistics.median(g['runs_per_s'] for g in got):.1f} |")
    return "\n".join(lines)


def targets(results, helper, rate_cases, burst_cases):
    """Each of the issue's targets for one helper, from the medians of the
    same run: (target, case, helper's value, the bound or reference, ratio,
    met)."""
    h, f = f"helper:{helper}", f"floor:{helper}"
    out = []

    def row(target, case, mine, ref, bound_ok, ratio=None):
        ok = None if mine is None or ref is None else bound_ok(mine, ref)
        out.append((target, case, mine, ref, ratio, ok))

    for case in rate_cases:
        key, unit = ("cpu_ms_per_s", "ms/s") if case in ("idle", "5") else ("cpu_us_per_packet", "µs/pkt")
        mine, floor = med(pick(results, h, case), key), med(pick(results, f, case), key)
        ratio = mine / floor if mine is not None and floor else None
        bound = CPU_RATIO_MAX_AT.get(case, CPU_RATIO_MAX)
        row(f"CPU {unit} ≤ {bound}× floor", case, mine, floor, lambda m, r, b=bound: m <= b * r, ratio)
    if MAIN_THREAD_CASE in rate_cases:
        row(f"main thread CPU ms/s ≤ {MAIN_THREAD_MAX_MS_PER_S:g}", MAIN_THREAD_CASE,
            med(pick(results, h, MAIN_THREAD_CASE), "main_cpu_ms_per_s"), MAIN_THREAD_MAX_MS_PER_S,
            lambda m, r: m <= r)
    for case in rate_cases + burst_cases:
        if case in ("large", "jumbo", "jumbo hog"):
            slack = LARGE_DROP_SLACK_POINTS if case == "large" else JUMBO_DROP_SLACK_POINTS
            mine, ref = med(pick(results, h, case), "drop_pct"), med(pick(results, "dumpcap", case), "drop_pct")
            row(f"drops % ≤ dumpcap's + {slack:g}", case, mine, ref, lambda m, r, s=slack: m <= r + s)
        elif case == "soak":
            continue
        else:
            mine, ref = med(pick(results, h, case), "kernel_drops"), med(pick(results, "dumpcap", case),
                                                                          "kernel_drops")
            row("drops ≤ dumpcap's", case, mine, ref, lambda m, r: m <= r)
    for case, bound in (("5", LONE_P99_MAX_MS), ("1000", P99_MAX_MS), ("10000", P99_MAX_MS)):
        if case in rate_cases:
            row(f"p99 ms ≤ {bound}", case, med(pick(results, h, case), "latency_p99_ms"), bound,
                lambda m, r: m <= r)
    for case in rate_cases + burst_cases:
        if case == "soak":
            continue
        row(f"peak RSS MiB ≤ {RSS_MAX_MIB}", case, med(pick(results, h, case), "peak_rss_mib"), RSS_MAX_MIB,
            lambda m, r: m <= r)
    return out


MAIN_COLUMNS = [("main_cpu_ms_per_s", "main CPU ms/s", "{:.2f}"), ("main_runs_per_s", "main runs/s", "{:.1f}"),
                ("main_us_per_run", "main µs/run", "{:.0f}"), ("batches_per_s", "pkt batches/s", "{:.1f}"),
                ("main_us_per_batch", "main µs/batch", "{:.0f}"), ("cpu_us_per_packet", "helper µs/pkt", "{:.2f}")]


def main_thread_table(results, helpers, cases):
    """The read loop's thread per wake-up and per batch, and the helper
    against dumpcap alone (µs CPU per packet, medians of the same run)."""
    cols = MAIN_COLUMNS + [(None, "dumpcap µs/pkt", "{:.2f}"), (None, "× dumpcap", "{:.2f}")]
    lines = ["| capturer | packets/s | " + " | ".join(c[1] for c in cols) + " |", "|---|---|" + "---|" * len(cols)]
    for case in cases:
        dumpcap = med(pick(results, "dumpcap", case), "cpu_us_per_packet")
        for cap in helpers:
            rows = pick(results, cap, case)
            if not rows:
                continue
            cells = [med(rows, key) for key, _, _ in MAIN_COLUMNS]
            mine = cells[-1]
            cells += [dumpcap, mine / dumpcap if mine is not None and dumpcap else None]
            lines.append(f"| {cap} | {case} | " + " | ".join(
                "" if v is None else fmt.format(v) for v, (_, _, fmt) in zip(cells, cols)) + " |")
    return "\n".join(lines)


def target_table(rows):
    def num(v):
        return "" if v is None else f"{v:.3g}" if abs(v) < 100 else f"{v:.0f}"

    lines = ["| target | case | helper | floor / dumpcap / bound | ratio | met |", "|---|---|---|---|---|---|"]
    for target, case, mine, ref, ratio, ok in rows:
        verdict = "?" if ok is None else "met" if ok else "NOT met"
        lines.append(f"| {target} | {case} | {num(mine)} | {num(ref)} | {num(ratio)} | {verdict} |")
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
    p.add_argument("--rates", default="0,5,1000,10000,50000,200000", help="packets/s; 0 is an idle link")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--quiet-seconds", type=float, default=4.0, help="length of the idle and 5 pkt/s cases")
    p.add_argument("--size", type=int, default=64, help="UDP payload bytes")
    p.add_argument("--offloads", choices=("on", "off"), default="on")
    p.add_argument("--cores", default="2,3,4", help="capturer,agent,sender cores")
    p.add_argument("--bursts", type=int, default=3, help="bursts per burst case (0: no burst cases)")
    p.add_argument("--burst-count", type=int, default=2000, help="datagrams per burst")
    p.add_argument("--burst-on", default="veth,lo", help="where the burst cases send: veth, lo or both")
    p.add_argument("--large-mib", type=int, default=50, help="MiB of each TCP transfer on lo (0: no such case)")
    p.add_argument("--large-transfers", type=int, default=3, help="TCP transfers per large-frame case")
    p.add_argument("--mtu", type=int, default=9000, help="MTU of the veth pair")
    p.add_argument("--jumbo-bursts", type=int, default=3, help="bursts per jumbo case (0: no jumbo cases)")
    p.add_argument("--jumbo-count", type=int, default=10000, help="datagrams per jumbo burst")
    p.add_argument("--jumbo-size", type=int, default=8972, help="UDP payload bytes of a jumbo datagram")
    p.add_argument("--jumbo-hog", choices=("on", "off", "both"), default="both",
                   help="jumbo bursts with a busy loop on the capturer's core, without, or both")
    p.add_argument("--soak-seconds", type=float, default=0, help="length of the soak case (0: none)")
    p.add_argument("--soak-rate", type=int, default=10000, help="packets/s of the soak case")
    p.add_argument("--agent", help="the counting agent's binary; default: the build's")
    p.add_argument("--json", help="also append every case as a JSON line to this file")
    p.add_argument("--perf", help="record each helper run with perf into this directory (its CPU figures then "
                                  "include perf's own cost)")
    p.add_argument("--perf-freq", type=int, default=1999,
                   help="samples per CPU second; a quiet helper needs more to show its few milliseconds")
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
    floors = [f"floor:{h[0]}" for h in helpers] if "dumpcap" in tools else []
    capturers = [f"helper:{h[0]}" for h in helpers] + tools + floors
    # Bursts and large frames against the block-ring tools only: the others'
    # rings are what the cases are about, and dumpcap is the anchor.
    burst_tools = [t for t in tools if t != "tcpdump-imm"]
    extra_cases = [("burst", w) for w in args.burst_on.split(",") if w] if args.bursts > 0 else []
    if args.large_mib > 0:
        extra_cases.append(("large",))
    if args.jumbo_bursts > 0:
        if args.jumbo_size + 28 > args.mtu:
            raise SystemExit(f"live_capture_bench: {args.jumbo_size}-byte datagrams need --mtu {args.jumbo_size + 28}")
        extra_cases += [("jumbo", "hog") if hog == "on" else ("jumbo",)
                        for hog in {"off": ["off"], "on": ["on"], "both": ["off", "on"]}[args.jumbo_hog]]
    soak_cases = [("soak",)] if args.soak_seconds > 0 else []

    net = VethPair(args.offloads, args.mtu)
    signal.signal(signal.SIGTERM, interrupted)
    results = []
    out = open(args.json, "a") if args.json else None
    try:
        bench = Bench(args, net)
        offload = [ln.strip() for ln in net.offload_state().splitlines()
                   if ln.split(":")[0] in ("tcp-segmentation-offload", "generic-segmentation-offload",
                                           "generic-receive-offload")]
        print(f"# veth {net.cap_if}: {'; '.join(offload)}; cores {args.cores}; load average "
              f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
        for run in range(args.runs):
            # The soak is the helpers' alone: it is about their own queueing.
            cases = ([(rate, tools) for rate in rates] + [(c, burst_tools) for c in extra_cases]
                     + [(c, []) for c in soak_cases])
            for case, case_tools in cases:
                done = len(results)
                mine = []
                for name, path, extra in helpers:
                    mine.append(bench.helper(name, path, extra, case))
                    results.append(mine[-1])
                    print(json.dumps(results[-1]), flush=True)
                for tool in case_tools:
                    # dumpcap runs once per helper, each time beside the
                    # plain client replaying that helper's writes.
                    replays = mine if tool == "dumpcap" and not isinstance(case, tuple) else [None]
                    for replay in replays:
                        for r in bench.tool(tool, case, replay):
                            results.append(r)
                            print(json.dumps(r), flush=True)
                if out:
                    for r in results[done:]:
                        out.write(json.dumps({"run": run, "offloads": args.offloads, **r}) + "\n")
                    out.flush()
            print(f"# round {run + 1} done; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}",
                  flush=True)
    finally:
        net.close()
        if out:
            out.close()
    rate_cases = [label(r) for r in rates]
    other_cases = [label(c) for c in extra_cases]
    print()
    print(f"medians of {args.runs} runs, {args.seconds:g} s at each rate ({args.quiet_seconds:g} s idle and at "
          f"5 pkt/s), {args.size}-byte UDP payloads, offloads {args.offloads}")
    print(table(results, capturers, rate_cases))
    if other_cases:
        print()
        print(f"bursts: {args.bursts} of {args.burst_count} datagrams each, 0.5 s apart; large: {args.large_transfers} "
              f"TCP transfers of {args.large_mib} MiB on lo, 0.5 s apart; medians of {args.runs} runs")
        print(table(results, capturers, other_cases, BURST_COLUMNS, "case"))
    if soak_cases:
        print()
        print(f"soak: {args.soak_rate} packets/s for {args.soak_seconds:g} s; medians of {args.runs} runs")
        print(table(results, [f"helper:{h[0]}" for h in helpers], ["soak"], SOAK_COLUMNS, "case"))
    quiet = [c for c in ("idle", "1000") if c in rate_cases]
    if quiet:
        print()
        print("threads (CPU and timeslices from schedstat)")
        print(thread_table(results, [f"helper:{h[0]}" for h in helpers] + floors, quiet))
    print()
    print("the read loop's thread (the helper's main thread) per wake-up and per packet batch at the agent, "
          "and the helper against dumpcap alone")
    print(main_thread_table(results, [f"helper:{h[0]}" for h in helpers], [c for c in rate_cases if c != "idle"]))
    for name, _, _ in helpers:
        print()
        print(f"targets, helper:{name} (CPU against dumpcap plus the plain client writing what the helper wrote)")
        print(target_table(targets(results, name, rate_cases, other_cases)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
