#!/usr/bin/env python3
"""PacketDecoder.convert_file against other ways of reading the same capture.

Writes a mixed pcap (IPv4/IPv6 TCP and UDP, ICMP, ICMPv6, VLAN-tagged frames,
ARP; 2 million packets by default) and times, in one run and pinned to one
core, convert_file and the libpcap loop in interleaved rounds (best of
--rounds), the other tools once:
  - convert_file into the stand-in tavro_sdk in discard mode (rows are built,
    batched and handed over as Arrow IPC, then dropped by the stand-in);
  - tshark -T fields with a dozen fields;
  - a dpkt read-and-parse loop (Ethernet, IP/IPv6, TCP/UDP ports);
  - a bare libpcap read loop (bench/pcap_read_loop.c, built here).
Prints packets/s and the ratios. With --stages BINARY (the C++
convert_stages_bench of a build), also the layer-by-layer table of the same
capture: libpcap loop, our reader, + dissect, + columns, + IPC write, the whole
road. With --compare PYTHON (another environment's interpreter, such as a
baseline checkout's .venv/bin/python), convert_file of that installation runs
in the same interleaved rounds. Not a test: run it by hand after
scripts/setup.sh and scripts/install.sh.

It prints a line as each stage starts and ends (the whole run takes minutes:
writing the capture alone about one), and removes its temporary folder (the
capture, over 1 GB by default) however it ends: normally, on an error, on
Ctrl-C, SIGTERM or SIGHUP. A --keep capture is written under a temporary
name and renamed once whole, so an interrupted run never leaves a short one
for the next to reuse.

Targets: at least 3 million packets/s, 75x tshark, 30x dpkt, and within 3x
of the libpcap loop.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
START = time.perf_counter()


def progress(text: str) -> None:
    """One line per stage, at once even into a pipe."""
    print(f"[{time.perf_counter() - START:6.1f} s] {text}", flush=True)


def stop_on_signal(signum: int, _frame) -> None:
    # Unwinds like Ctrl-C, so the finally blocks remove the temporary files.
    raise SystemExit(128 + signum)


# ---- the traffic mix ---------------------------------------------------------------

def eth(ethertype: int, vlan: int = 0) -> bytes:
    head = bytes.fromhex("3c22fb102030" "001b21aabbcc")
    if vlan:
        head += struct.pack("!HH", 0x8100, vlan)
    return head + struct.pack("!H", ethertype)


def ipv4(proto: int, payload: bytes, last: int) -> bytes:
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0x1234, 0x4000, 64, proto, 0,
                       bytes([192, 168, 1, 20]), bytes([93, 184, 216, last])) + payload


def ipv6(next_header: int, payload: bytes) -> bytes:
    return (struct.pack("!IHBB", 0x60000000, len(payload), next_header, 64)
            + bytes.fromhex("20010db8000000000000000000000010") + bytes.fromhex("260647000000000000000000681085e5")
            + payload)


def tcp(sport: int, dport: int, flags: int, data: int) -> bytes:
    return struct.pack("!HHIIBBHHH", sport, dport, 0x9A3C1F00, 0x11223344, 0x80, flags, 501, 0, 0) + b"\x01" * 12 + b"\xab" * data


def udp(sport: int, dport: int, data: int) -> bytes:
    return struct.pack("!HHHH", sport, dport, 8 + data, 0) + b"\xcd" * data


def icmp(kind: int) -> bytes:
    return struct.pack("!BBHHH", kind, 0, 0, 1, 1) + b"\x00" * 32


def arp() -> bytes:
    return struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, bytes(6), bytes([192, 168, 1, 1]), bytes(6),
                       bytes([192, 168, 1, 20]))


def frame_mix() -> list[bytes]:
    frames = []
    for i in range(24):
        frames.append(eth(0x0800) + ipv4(6, tcp(443, 50000 + i, 0x10, 1448), i))      # bulk data
        frames.append(eth(0x0800) + ipv4(6, tcp(50000 + i, 443, 0x10, 0), i))         # acks
    for i in range(12):
        frames.append(eth(0x86DD) + ipv6(6, tcp(443, 51000 + i, 0x18, 600)))
        frames.append(eth(0x0800) + ipv4(17, udp(53000 + i, 53, 40), i))              # DNS
        frames.append(eth(0x86DD) + ipv6(17, udp(443, 52000 + i, 1200)))              # QUIC
    for i in range(4):
        frames.append(eth(0x0800) + ipv4(1, icmp(8), i))
        frames.append(eth(0x86DD) + ipv6(58, icmp(128)))
        frames.append(eth(0x0800, vlan=100 + i) + ipv4(17, udp(5000, 5001, 100), i))
    frames.append(eth(0x0806) + arp())
    return frames


def write_pcap(path: pathlib.Path, packets: int) -> None:
    """Writes under a temporary name beside path, renamed once whole."""
    partial = path.with_name(path.name + ".partial")
    try:
        write_records(partial, packets)
        partial.rename(path)
    finally:
        partial.unlink(missing_ok=True)


def write_records(path: pathlib.Path, packets: int) -> None:
    frames = frame_mix()
    records = []
    for i, f in enumerate(frames):
        records.append((struct.pack("<II", len(f), len(f)), f))
    with open(path, "wb", buffering=1 << 20) as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        sec = 1_700_000_000
        chunk = []
        for n in range(packets):
            lens, data = records[n % len(records)]
            chunk.append(struct.pack("<II", sec + n // 1_000_000, n % 1_000_000) + lens + data)
            if len(chunk) == 10_000:
                out.write(b"".join(chunk))
                chunk.clear()
        out.write(b"".join(chunk))


# ---- the contenders ------------------------------------------------------------------

CONVERT_SNIPPET = """
import sys, time
import tavro_sdk, tavro_sdk.standin
from tavro_packet import _native
tavro_sdk.standin.discard(True)
decoder = _native.PacketDecoder(name="bench", source=tavro_sdk.TraceSource("bench"))
start = time.perf_counter()
count = decoder.convert_file(sys.argv[1])
print(count, time.perf_counter() - start)
"""


def run_decoder_with(python: str, path: pathlib.Path) -> tuple[int, float]:
    out = subprocess.run([python, "-c", CONVERT_SNIPPET, str(path)], capture_output=True, text=True,
                         check=True).stdout.split()
    return int(out[0]), float(out[1])


def run_decoder(path: pathlib.Path) -> tuple[int, float]:
    import tavro_sdk
    import tavro_sdk.standin
    from tavro_packet import _native

    tavro_sdk.standin.discard(True)
    decoder = _native.PacketDecoder(name="bench", source=tavro_sdk.TraceSource("bench"))
    start = time.perf_counter()
    count = decoder.convert_file(str(path))
    elapsed = time.perf_counter() - start
    m = decoder.metrics()
    assert m.packets_emitted == count, m
    return count, elapsed


TSHARK_FIELDS = ["frame.number", "frame.time_epoch", "frame.len", "eth.src", "eth.dst", "vlan.id", "ip.src",
                 "ip.dst", "ipv6.src", "ipv6.dst", "ip.proto", "tcp.srcport", "tcp.dstport", "udp.srcport",
                 "udp.dstport", "tcp.flags"]


def run_tshark(path: pathlib.Path, limit: int) -> tuple[int, float]:
    cmd = ["tshark", "-n", "-r", str(path), "-c", str(limit), "-T", "fields"]
    for f in TSHARK_FIELDS:
        cmd += ["-e", f]
    start = time.perf_counter()
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    elapsed = time.perf_counter() - start
    return out.stdout.count(b"\n"), elapsed


def run_dpkt(path: pathlib.Path, limit: int) -> tuple[int, float]:
    import dpkt

    n = 0
    ports = 0
    start = time.perf_counter()
    with open(path, "rb") as f:
        for _ts, buf in dpkt.pcap.Reader(f):
            e = dpkt.ethernet.Ethernet(buf)
            ip = e.data
            if isinstance(ip, (dpkt.ip.IP, dpkt.ip6.IP6)):
                l4 = ip.data
                if isinstance(l4, (dpkt.tcp.TCP, dpkt.udp.UDP)):
                    ports += l4.sport + l4.dport
            n += 1
            if n == limit:
                break
    return n, time.perf_counter() - start


def build_libpcap_loop(workdir: pathlib.Path) -> pathlib.Path:
    exe = workdir / "pcap_read_loop"
    subprocess.run(["cc", "-O2", "-o", str(exe), str(HERE / "pcap_read_loop.c"), "-lpcap"], check=True)
    return exe


def run_libpcap(path: pathlib.Path, exe: pathlib.Path) -> tuple[int, float]:
    out = subprocess.run([str(exe), str(path)], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), float(out[1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packets", type=int, default=2_000_000)
    parser.add_argument("--cpu", type=int, default=2, help="core to pin every contender to")
    parser.add_argument("--tshark-packets", type=int, default=None,
                        help="packets tshark reads (default all; it is slow)")
    parser.add_argument("--dpkt-packets", type=int, default=None, help="packets dpkt reads (default all)")
    parser.add_argument("--keep", type=pathlib.Path, help="write the capture here and keep it")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds; the best is kept")
    parser.add_argument("--compare", action="append", default=[], metavar="PYTHON",
                        help="also time convert_file of this interpreter's installation")
    parser.add_argument("--stages", type=pathlib.Path, metavar="BINARY",
                        help="convert_stages_bench to run on the same capture")
    args = parser.parse_args()

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop_on_signal)
    os.sched_setaffinity(0, {args.cpu})  # children inherit it
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="tavro-bench-"))
    try:
        path = args.keep or workdir / "mix.pcap"
        if path.exists():
            progress(f"reusing {path}")
        else:
            progress(f"writing {args.packets} packets to {path}")
            write_pcap(path, args.packets)
        size = path.stat().st_size
        progress(f"capture: {path} ({args.packets} packets, {size / 1e6:.0f} MB), pinned to cpu {args.cpu}")
        results = {}
        # Warm the page cache so every contender reads from memory.
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass
        exe = build_libpcap_loop(workdir)
        # Interleaved rounds: every contender sees the same state of the
        # machine, and the best round of each is kept.
        contenders = {"convert_file": lambda: run_decoder(path), "libpcap loop": lambda: run_libpcap(path, exe)}
        for python in args.compare:
            contenders[f"convert_file ({python})"] = lambda python=python: run_decoder_with(python, path)
        for round_no in range(1, args.rounds + 1):
            times = []
            for name, run in contenders.items():
                n, s = run()
                times.append(f"{name} {s:.2f} s")
                if name not in results or s < results[name][1]:
                    results[name] = (n, s)
            progress(f"round {round_no}/{args.rounds}: " + ", ".join(times))
        progress("dpkt")
        results["dpkt"] = run_dpkt(path, args.dpkt_packets or args.packets)
        progress(f"dpkt {results['dpkt'][1]:.1f} s")
        if shutil.which("tshark"):
            progress("tshark -T fields (the slowest, minutes for the whole capture)")
            results["tshark -T fields"] = run_tshark(path, args.tshark_packets or args.packets)
            progress(f"tshark {results['tshark -T fields'][1]:.1f} s")
        rates = {name: n / s for name, (n, s) in results.items()}
        for name, (n, s) in results.items():
            print(f"{name:18} {n:>9} packets in {s:7.3f} s  {rates[name] / 1e6:7.3f} Mpackets/s")
        ours = rates["convert_file"]
        print(f"convert_file / dpkt:   {ours / rates['dpkt']:7.1f}x (target >= 30x)")
        if "tshark -T fields" in rates:
            print(f"convert_file / tshark: {ours / rates['tshark -T fields']:7.1f}x (target >= 75x)")
        print(f"convert_file / libpcap: {rates['libpcap loop'] / ours:6.2f}x slower (target <= 3x)")
        for python in args.compare:
            other = rates[f"convert_file ({python})"]
            print(f"convert_file here / ({python}): {ours / other:6.2f}x")
        print(f"target 3 Mpackets/s: {'met' if ours >= 3e6 else 'missed'} (best of {args.rounds} rounds)")
        if args.stages:
            progress(f"layer by layer: {args.stages}")
            print(subprocess.run([str(args.stages), str(path), "--rounds", str(args.rounds)], capture_output=True,
                                 text=True, check=True).stdout, end="")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted; temporary files removed", file=sys.stderr)
        sys.exit(130)
