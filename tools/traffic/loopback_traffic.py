#!/usr/bin/env python3
"""Sends a little UDP, TCP and ICMP traffic to 127.0.0.1 for live-capture
tests and demos, and prints what it sent as one JSON line:

  {"udp": [[src_port, dst_port], ...], "tcp": [[client_port, server_port]],
   "icmp": [[id, seq], ...]}

Bounded: --count datagrams and echo requests, one short TCP exchange.
Loopback only. ICMP needs a raw socket (root); it is skipped otherwise.
"""

import argparse
import json
import os
import socket
import struct
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def send_udp(count, gap):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.bind(("127.0.0.1", 0))
    for i in range(count):
        tx.sendto(f"udp {i}".encode(), rx.getsockname())
        time.sleep(gap)
    ports = [tx.getsockname()[1], rx.getsockname()[1]]
    tx.close()
    rx.close()
    return [ports]


def send_tcp():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    client = socket.create_connection(server.getsockname(), timeout=5)
    conn, _ = server.accept()
    client.sendall(b"hello over tcp")
    conn.recv(64)
    conn.sendall(b"reply")
    client.recv(64)
    ports = [client.getsockname()[1], server.getsockname()[1]]
    client.close()
    conn.close()
    server.close()
    return [ports]


def send_icmp(count, gap):
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    except PermissionError:
        return []
    ident = os.getpid() & 0xFFFF
    sent = []
    for seq in range(1, count + 1):
        header = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
        payload = b"tavro-icmp"
        packet = struct.pack("!BBHHH", 8, 0, checksum(header + payload), ident, seq) + payload
        s.sendto(packet, ("127.0.0.1", 0))
        sent.append([ident, seq])
        time.sleep(gap)
    s.close()
    return sent


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--count", type=int, default=5, help="UDP datagrams and ICMP echo requests (default 5)")
    p.add_argument("--gap", type=float, default=0.02, help="seconds between two sends (default 0.02)")
    args = p.parse_args()
    count = max(0, min(args.count, 10000))
    out = {"udp": send_udp(count, args.gap), "tcp": send_tcp(), "icmp": send_icmp(count, args.gap)}
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
