import os
import subprocess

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
