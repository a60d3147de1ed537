import os
import subprocess
import sys

import tavro_packet
import tavro_packet._native


def test_helper_is_installed_inside_the_package():
    path = tavro_packet.helper_path()
    assert os.path.isfile(path) and os.access(path, os.X_OK)
    assert os.path.dirname(os.path.dirname(path)) == os.path.dirname(tavro_packet.__file__)


def test_helper_prints_its_version_without_library_path():
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    out = subprocess.run([tavro_packet.helper_path(), "--version"], env=env,
                         capture_output=True, text=True, check=True, timeout=30)
    assert out.stdout == "tavro-packet-helper 0.1.0 (protocol 1.1)\n"
    assert out.stderr == ""


def test_native_module_is_inside_the_package():
    assert os.path.dirname(tavro_packet._native.__file__) == os.path.dirname(tavro_packet.__file__)


# A supervisor runs the helper in a process group of its own, a background
# job on the user's terminal; under `stty tostop` its first line on stderr
# must not stop it.
_TOSTOP_DRIVER = r"""
import fcntl, os, pty, subprocess, sys, termios
master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
attrs = termios.tcgetattr(slave)
attrs[3] |= termios.TOSTOP
termios.tcsetattr(slave, termios.TCSANOW, attrs)
helper = subprocess.Popen([sys.argv[1], "--no-such-option"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=slave, process_group=0)
try:
    print(helper.wait(timeout=10))
except subprocess.TimeoutExpired:
    helper.kill()
    print("stopped")
"""


def test_helper_in_a_background_group_writes_to_a_tostop_terminal():
    out = subprocess.run([sys.executable, "-c", _TOSTOP_DRIVER, tavro_packet.helper_path()],
                         capture_output=True, text=True, timeout=60, start_new_session=True)
    assert out.stdout.strip() == "2", out.stderr


def test_the_package_exports_what_its_all_names():
    # PacketDecoder among them, the extension's own class.
    assert tavro_packet.PacketDecoder is tavro_packet._native.PacketDecoder
    assert "PacketDecoder" in tavro_packet.__all__
    for name in tavro_packet.__all__:
        assert hasattr(tavro_packet, name), name
    assert isinstance(tavro_packet.__version__, str)
