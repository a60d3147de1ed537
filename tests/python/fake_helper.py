"""Scripted fake capture helpers for PacketCapture tests: small shell
scripts that write chosen status lines and end in chosen ways."""

from __future__ import annotations

import json
import os
import stat

from tavro_packet import CaptureStats, Metrics


def _counter_names(view: type) -> list[str]:
    """The counters a view of the package shows: its properties but the
    `_ms` twins of its `_ns` counters."""
    names = [n for n, v in vars(view).items() if isinstance(v, property)]
    return [n for n in names if not (n.endswith("_ms") and n[:-3] + "_ns" in names)]


# The status line's counters, named by the package's views; uptime_ns is the
# one that only the status line carries.
COUNTER_KEYS = list(dict.fromkeys(
    ["uptime_ns", *_counter_names(CaptureStats), *_counter_names(Metrics)]))


def started(**fields: object) -> str:
    line: dict[str, object] = {
        "type": "started", "protocol_major": 1, "protocol_minor": 1, "helper_version": "0.1.0",
        "pid": 7, "interface": "lo", "name": "lo", "source": "Packet", "ifindex": 1,
        "link_type": 1, "snaplen": 262144, "promiscuous": False, "kernel_agent_filter": None,
    }
    line.update(fields)
    return json.dumps(line, separators=(",", ":"))


def counters(**values: int) -> dict[str, int]:
    return {key: values.get(key, 0) for key in COUNTER_KEYS}


def status(**values: int) -> str:
    return json.dumps({"type": "status", **counters(**values)}, separators=(",", ":"))


def stopped(reason: str, category: str | None = None, errno: int | None = None,
            detail: str | None = None, **values: int) -> str:
    line: dict[str, object] = {"type": "stopped", "reason": reason}
    if category is not None:
        line["category"] = category
    if errno is not None:
        line["errno"] = errno
    if detail is not None:
        line["detail"] = detail
    line.update(counters(**values))
    return json.dumps(line, separators=(",", ":"))


def shell_quote(text: str) -> str:
    return "'" + text.replace("'", "'\\''") + "'"


class FakeHelper:
    """A /bin/sh script; `emit LINE` writes one status line. It records its
    pid in `pid_file` and its arguments in `args_file`, one per line."""

    def __init__(self, directory: str, body: str) -> None:
        self.path = os.path.join(directory, "fake-helper")
        self.pid_file = os.path.join(directory, "fake-helper.pid")
        self.args_file = os.path.join(directory, "fake-helper.args")
        with open(self.path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n")
            f.write(f"echo $$ > {shell_quote(self.pid_file)}\n")
            f.write(f'printf "%s\\n" "$@" > {shell_quote(self.args_file)}\n')
            f.write("emit() { printf '%s\\n' \"$1\"; }\n")
            f.write(body + "\n")
        os.chmod(self.path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)

    def pid(self) -> int:
        with open(self.pid_file, encoding="ascii") as f:
            return int(f.read().strip())

    def args(self) -> list[str]:
        with open(self.args_file, encoding="utf-8") as f:
            return f.read().splitlines()

    def is_running(self) -> bool:
        """Whether the helper process still exists (not even as a zombie)."""
        try:
            with open(f"/proc/{self.pid()}/stat", encoding="ascii") as f:
                return f.read().split(")")[-1].split()[0] != "Z"
        except FileNotFoundError:
            return False
