"""The file capabilities install-helper writes and status reads, checked
against setcap and getcap: each name on its bit, and the extended
attribute's layout both ways."""

from __future__ import annotations

import os
import subprocess

import pytest

from tavro_packet import _gain, _grant, cli

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="sets file capabilities as root")


@pytest.fixture
def program(tmp_path):
    path = tmp_path / "program"
    path.write_bytes(b"#!/bin/sh\n")
    return str(path)


def _setcap(text, path):
    subprocess.run(["setcap", text, path], check=True, capture_output=True, timeout=30)


def _getcap(path):
    out = subprocess.run(["getcap", path], check=True, capture_output=True, text=True,
                         timeout=30).stdout.strip()
    return out.removeprefix(path).strip()


def test_the_grant_is_named_in_install_helper_order_and_shown_in_bit_order():
    assert _grant.CAPABILITIES == "cap_net_raw,cap_net_admin"
    assert _grant.GRANT == (1 << 12) | (1 << 13)
    assert _grant.capability_names(_grant.GRANT) == ["cap_net_admin", "cap_net_raw"]
    assert _grant.capability_names(1 << 13 | 1 << 0 | 1 << 40) == ["cap_net_raw"]
    assert cli._names(0) == "none of cap_net_raw,cap_net_admin"


@needs_root
@pytest.mark.parametrize("capability", list(_grant.Capability), ids=lambda c: c.text)
def test_each_name_sits_on_the_bit_setcap_gives_it(program, capability):
    _setcap(f"{capability.text}=p", program)
    assert _grant.file_capabilities(program) == (capability.mask, False)


@needs_root
@pytest.mark.parametrize("text, expected", [
    ("cap_net_raw,cap_net_admin=ep", (_grant.GRANT, True)),
    # Above bit 31 the permitted set continues in the second half.
    ("cap_bpf,cap_net_raw=p", ((1 << 39) | (1 << 13), False)),
])
def test_what_setcap_writes_reads_back(program, text, expected):
    _setcap(text, program)
    assert _grant.file_capabilities(program) == expected


@needs_root
@pytest.mark.parametrize("permitted, shown", [
    (_grant.GRANT, "cap_net_admin,cap_net_raw=ep"),
    ((1 << 39) | (1 << 12), "cap_net_admin,cap_bpf=ep"),
])
def test_what_install_helper_writes_getcap_reads(program, permitted, shown):
    os.setxattr(program, "security.capability", _grant.capability_xattr(permitted))
    assert _getcap(program) == shown
    assert _grant.file_capabilities(program) == (permitted, True)


def test_a_file_without_capabilities_has_none(program):
    assert _grant.file_capabilities(program) is None


ALL = (1 << 41) - 1
RAW, ADMIN = _grant.Capability.NET_RAW.mask, _grant.Capability.NET_ADMIN.mask
GRANTED = _gain.FileCapabilities(_grant.GRANT, 0, True)


def _process(**changes):
    sets = dict(inheritable=0, permitted=0, bounding=ALL, ambient=0, no_new_privs=False,
                noroot=False, real_root=False, effective_root=False)
    sets.update(changes)
    return _gain.ProcessSets(**sets)


# What the kernel gives a program at exec, by the rules status and
# helper_path() read ahead of a capture: (refused, permitted, effective).
@pytest.mark.parametrize("process, file_caps, expected", [
    (_process(), GRANTED, (False, _grant.GRANT, _grant.GRANT)),
    (_process(), None, (False, 0, 0)),
    # Outside the bounding set, a file whose capabilities are effective is refused.
    (_process(bounding=ALL & ~RAW), GRANTED, (True, 0, 0)),
    (_process(bounding=ALL & ~RAW), _gain.FileCapabilities(_grant.GRANT, 0, False),
     (False, ADMIN, 0)),
    (_process(), _gain.FileCapabilities(_grant.GRANT, 0, False), (False, _grant.GRANT, 0)),
    (_process(), _gain.FileCapabilities(ADMIN, 0, True), (False, ADMIN, ADMIN)),
    # no_new_privs: never more than the process holds.
    (_process(no_new_privs=True), GRANTED, (False, 0, 0)),
    # Root gains its bounding set, file capabilities or not...
    (_process(real_root=True, effective_root=True), None, (False, ALL, ALL)),
    (_process(real_root=True, effective_root=True, bounding=ALL & ~RAW), None,
     (False, ALL & ~RAW, ALL & ~RAW)),
    # ...unless SECBIT_NOROOT, where only the file's count.
    (_process(real_root=True, effective_root=True, noroot=True), None, (False, 0, 0)),
    (_process(real_root=True, effective_root=True, noroot=True), GRANTED,
     (False, _grant.GRANT, _grant.GRANT)),
    # The ambient set passes to a program without file capabilities only.
    (_process(ambient=RAW, permitted=RAW, inheritable=RAW), None, (False, RAW, RAW)),
    (_process(ambient=RAW, permitted=RAW, inheritable=RAW),
     _gain.FileCapabilities(ADMIN, 0, True), (False, ADMIN, ADMIN)),
])
def test_what_an_exec_gains(process, file_caps, expected):
    assert tuple(_gain.exec_result(process, file_caps)) == expected
