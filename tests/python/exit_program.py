"""A test program's exit, both sides: the program calls `exit_now()`, which
prints "exit at T" and exits with status 3; `run_exit_program` runs it and
says how it did not end as it should."""

from __future__ import annotations

import os
import subprocess
import sys
import time


def exit_now() -> None:
    print("exit at", time.monotonic(), flush=True)
    sys.exit(3)


def run_exit_program(script: str, files, expected: list[str], *, exit_within: float = 10,
                     timeout: float = 60) -> str | None:
    """None when the program ended as it should, else how it did not."""
    try:
        out = subprocess.run([sys.executable, "-c", script, *map(str, files)],
                             capture_output=True, text=True, timeout=timeout,
                             cwd=os.path.dirname(__file__))
    except subprocess.TimeoutExpired:
        return "hung"
    ended = time.monotonic()
    lines = out.stdout.splitlines()
    exits = [float(line.split()[2]) for line in lines if line.startswith("exit at ")]
    if out.returncode != 3:
        return f"status {out.returncode}: {out.stderr[-500:]}"
    if out.stderr:
        return f"stderr: {out.stderr[-500:]}"
    if len(exits) != 1 or ended - exits[0] > exit_within:
        return f"took too long to exit: {out.stdout}"
    printed = [line for line in lines if not line.startswith("exit at ")]
    return None if printed == expected else f"printed {out.stdout!r}"
