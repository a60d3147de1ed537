"""What a method's text signature costs per call.

The extension publishes each function and method through a signed callable,
so that inspect.signature reads its signature; the nanobind method it
forwards to stays reachable as __nb_func__. This compares a method call
through the published method with one through that nanobind method itself
(a binding without signatures), both set on one subclass so that their
lookups cost the same, for PacketDecoder.decode_frame and .metrics.

Usage: python bench/signature_call_bench.py [--rounds N]
Needs the installed package and the stand-in tavro_sdk (scripts/setup.sh).
"""

from __future__ import annotations

import argparse
import statistics
import struct
import timeit

import tavro_sdk
import tavro_sdk.standin
from tavro_packet import _native


def udp_frame() -> bytes:
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 1, 0, 64, 17, 0, bytes([10, 0, 0, 1]),
                     bytes([10, 0, 0, 2]))
    udp = struct.pack("!HHHH", 1000, 53, 8, 0)
    return b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + ip + udp


def per_call_ns(stmt, number: int, rounds: int) -> float:
    # The median of the best half: the machine is shared, and a round that
    # another process interrupted says nothing about the call.
    times = sorted(timeit.repeat(stmt, number=number, repeat=rounds))
    return statistics.median(times[: max(1, rounds // 2)]) / number * 1e9


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    tavro_sdk.standin.discard(True)
    published = _native.PacketDecoder.__dict__

    class Decoder(_native.PacketDecoder):
        signed_decode_frame = published["decode_frame"]
        bare_decode_frame = published["decode_frame"].__nb_func__
        signed_metrics = published["metrics"]
        bare_metrics = published["metrics"].__nb_func__

    d = Decoder(source=tavro_sdk.TraceSource("bench"))
    frame = udp_frame()
    cases = [
        ("decode_frame", lambda: d.signed_decode_frame(frame), lambda: d.bare_decode_frame(frame),
         20_000),
        ("metrics", lambda: d.signed_metrics(), lambda: d.bare_metrics(), 200_000),
    ]
    print(f"{'call':<14}{'signed ns':>11}{'bare ns':>10}{'overhead':>10}")
    for name, signed, bare, number in cases:
        # Interleaved, so that both see the same load.
        s_ns, b_ns = [], []
        for _ in range(3):
            s_ns.append(per_call_ns(signed, number, args.rounds))
            b_ns.append(per_call_ns(bare, number, args.rounds))
        s, b = min(s_ns), min(b_ns)
        print(f"{name:<14}{s:>11.1f}{b:>10.1f}{(s / b - 1) * 100:>9.1f}%")


if __name__ == "__main__":
    main()
