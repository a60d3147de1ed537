"""mypy reads the shipped stubs: typed use passes, misuse is caught."""

import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))


def mypy(tmp_path, *files):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(tmp_path / "mypy-cache"), *files],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)


def test_typed_usage_passes(tmp_path):
    out = mypy(tmp_path, os.path.join(HERE, "typed_usage.py"))
    assert out.returncode == 0, out.stdout + out.stderr


def test_misuse_is_caught(tmp_path):
    bad = tmp_path / "misuse.py"
    bad.write_text(textwrap.dedent("""
        import tavro_packet
        tavro_packet.sanitize_name(3)
        count: int = tavro_packet.list_interfaces()[0].mac
        tavro_packet.list_interfaces(True)
        tavro_packet.PacketCapture("lo", stats_interval="1s")
    """))
    out = mypy(tmp_path, str(bad))
    assert out.returncode == 1
    lines = [line.split(": ", 1)[1] for line in out.stdout.splitlines()]
    assert lines == [
        'error: Argument 1 to "sanitize_name" has incompatible type "int"; expected "str"  '
        "[arg-type]",
        'error: Incompatible types in assignment (expression has type "str | None", variable '
        'has type "int")  [assignment]',
        'error: Too many arguments for "list_interfaces"  [call-arg]',
        'error: Argument "stats_interval" to "PacketCapture" has incompatible type "str"; '
        'expected "float"  [arg-type]',
    ]
