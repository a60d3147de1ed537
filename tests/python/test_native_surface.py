"""The extension module's surface: members, text signatures, value classes,
exception types, interface listing and the remediation text."""

import inspect
import ipaddress
import json
import os
import socket
import subprocess
import sys
import textwrap

import pytest

import tavro_packet
import tavro_packet._native as native
from tavro_packet import cli

from remediation_texts import remediation


def test_members_are_registered_in_order():
    expected = [
        "CaptureStats", "InterfaceInfo", "Metrics", "PacketCapture", "PacketDecoder",
        "list_interfaces", "permission_remediation", "capture_supported", "sanitize_name",
        "is_initialized",
        "CapturePermissionError", "InterfaceNotFoundError", "CaptureStopTimeout",
    ]
    # The decoder class is built on its own; until it is, the rest keep their order.
    if not hasattr(native, "PacketDecoder"):
        expected.remove("PacketDecoder")
    members = [name for name in native.__dict__ if not name.startswith("__")]
    assert members == expected


def test_module_is_registered_in_sys_modules():
    assert sys.modules["tavro_packet._native"] is native
    assert native.__doc__ and native.__doc__.strip()


SIGNATURES = {
    "list_interfaces": "()",
    "permission_remediation": "()",
    "capture_supported": "()",
    "sanitize_name": "(name)",
    "is_initialized": "()",
}


@pytest.mark.parametrize("name,expected", sorted(SIGNATURES.items()))
def test_function_text_signatures(name, expected):
    fn = getattr(native, name)
    assert str(inspect.signature(fn)) == expected
    assert fn.__text_signature__ == expected
    assert fn.__name__ == name
    # The docstring is the body after the signature.
    assert fn.__doc__ and not fn.__doc__.startswith(name)


def test_module_functions():
    assert native.capture_supported() is True
    assert native.sanitize_name("eth0.100") == "eth0_100"
    assert native.sanitize_name("./:@ \t") == "capture"
    with pytest.raises(TypeError, match="^name must be a str, not int$"):
        native.sanitize_name(5)
    with pytest.raises(TypeError, match="^name must be a str, not NoneType$"):
        native.sanitize_name(None)
    with pytest.raises(TypeError, match="^sanitize_name\\(\\): missing a required argument: 'name'$"):
        native.sanitize_name()


def test_is_initialized_follows_the_sdk_capsule():
    # In a fresh interpreter: no capsule, a capsule of another version, the right one, then
    # another object in its place.
    script = textwrap.dedent("""
        import ctypes, sys
        import tavro_packet._native as native
        answers = [native.is_initialized()]
        make = ctypes.pythonapi.PyCapsule_New
        make.restype = ctypes.py_object
        make.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        table = (ctypes.c_uint64 * 16)()
        table[0] = 2
        sys.modules["tavro_sdk_abi_v1"] = make(ctypes.addressof(table), b"tavro_sdk_abi_v1", None)
        answers.append(native.is_initialized())
        table[0] = 1
        answers.append(native.is_initialized())
        # A success is kept for the life of the process: a capsule replaced
        # later is not seen.
        sys.modules["tavro_sdk_abi_v1"] = object()
        answers.append(native.is_initialized())
        print(answers)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True, timeout=60)
    assert out.stdout.strip() == "[False, False, True, True]"


@pytest.mark.parametrize("cls", ["CaptureStats", "Metrics", "InterfaceInfo"])
def test_value_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        getattr(native, cls)()


def lo_info():
    return next(i for i in native.list_interfaces() if i.name == "lo")


def test_value_fields_are_read_only():
    info = lo_info()
    with pytest.raises(AttributeError):
        info.name = "eth9"
    with pytest.raises(AttributeError):
        info.mac = None
    # The address list handed out is a copy.
    info.addresses.append("10.9.9.9")
    assert "10.9.9.9" not in info.addresses


def test_loopback_is_listed_with_both_addresses():
    info = lo_info()
    assert info.is_loopback and info.is_up and info.is_running
    assert info.index == socket.if_nametoindex("lo")
    assert info.addresses[0] == "127.0.0.1"
    assert "::1" in info.addresses
    assert repr(info) == (
        f"InterfaceInfo(name=lo, index={info.index}, up=true, running=true, loopback=true, "
        f'addresses=["127.0.0.1", "::1"])'
    )


def test_listing_matches_what_ip_reports():
    shown = json.loads(subprocess.run(["ip", "-j", "address", "show"], capture_output=True,
                                      text=True, check=True, timeout=30).stdout)
    listed = native.list_interfaces()
    names = [i.name for i in listed]
    assert names == sorted(names, key=lambda n: n.encode())
    by_name = {i.name: i for i in listed}
    for link in shown:
        addrs = sorted({str(ipaddress.ip_address(a["local"])) for a in link.get("addr_info", [])})
        info = by_name.get(link["ifname"])
        if info is None:
            # getifaddrs has no record for an interface without addresses or link layer.
            assert not addrs
            continue
        assert info.addresses == addrs, link["ifname"]
        assert info.index == link["ifindex"]
        if link.get("address") and link.get("link_type") != "none":
            assert info.mac == link["address"], link["ifname"]


def test_exception_types():
    cases = [
        (native.CapturePermissionError, PermissionError,
         "Raised when the kernel refuses a capture handle. The message carries "
         "platform-specific, copy-pasteable remediation."),
        (native.InterfaceNotFoundError, ValueError,
         "Raised when the named interface does not exist. Call `list_interfaces()` to see what "
         "does."),
        (native.CaptureStopTimeout, RuntimeError,
         "Raised when `stop()` gives up waiting for the capture to end. The helper is "
         "SIGKILLed, discarding whatever it had not yet handed to the agent."),
    ]
    for exc, base, doc in cases:
        assert exc.__bases__ == (base,)
        assert exc.__module__ == "tavro_packet._native"
        assert exc.__qualname__ == exc.__name__
        assert exc.__doc__ == doc
        # The package re-exports the same objects.
        assert getattr(tavro_packet, exc.__name__) is exc


FIXED = remediation()


def test_remediation_text_names_the_package_commands():
    assert cli.sudo_command() == f"sudo {sys.executable} -m tavro_packet install-helper"
    assert cli.status_command() == f"{sys.executable} -m tavro_packet status"
    assert native.permission_remediation() == remediation(
        cli.sudo_command(), cli.status_command(), cli.grant_gap() or "unknown",
        cli.add_member_command(), cli.grant_gap_cause())


@pytest.mark.parametrize("breakage", [
    "sys.modules['tavro_packet.cli'] = None",
    "import tavro_packet.cli as c; c.status_command = lambda: 1/0",
    "import tavro_packet.cli as c; c.status_command = lambda: b'bytes'",
    "import tavro_packet.cli as c; del c.sudo_command",
])
def test_remediation_text_falls_back_to_fixed_commands(breakage):
    script = f"import sys, tavro_packet._native as n\n{breakage}\nsys.stdout.write(n.permission_remediation())"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True, timeout=60)
    assert out.stdout == FIXED
    assert out.stderr == ""


# What the package finds missing picks the first paragraph; a gap it cannot
# name, or a failing add_member_command, gives the general text.
@pytest.mark.parametrize("gap, add_member, cause, expected", [
    ("'not_granted'", "'ADD'", "'CAUSE'", "not_granted"),
    ("'not_in_group'", "'ADD'", "'CAUSE'", "not_in_group"),
    ("'not_in_this_login'", "'ADD'", "'CAUSE'", "not_in_this_login"),
    ("'cannot_use'", "'ADD'", "'CAUSE'", "cannot_use"),
    ("None", "'ADD'", "'CAUSE'", "unknown"),
    ("'something_else'", "'ADD'", "'CAUSE'", "unknown"),
    ("1/0", "'ADD'", "'CAUSE'", "unknown"),
    ("'not_in_group'", "1/0", "'CAUSE'", "unknown"),
    ("'cannot_use'", "'ADD'", "1/0", "unknown"),
])
def test_remediation_text_says_what_the_user_lacks(gap, add_member, cause, expected):
    script = textwrap.dedent(f"""
        import sys, tavro_packet._native as n, tavro_packet.cli as c
        c.grant_gap = lambda: {gap}
        c.grant_gap_cause = lambda: {cause}
        c.add_member_command = lambda: {add_member}
        c.sudo_command = lambda: 'INSTALL'
        c.status_command = lambda: 'STATUS'
        sys.stdout.write(n.permission_remediation())
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True, timeout=60)
    assert out.stdout == remediation("INSTALL", "STATUS", expected, "ADD", "CAUSE")
    assert out.stderr == ""


def test_only_the_init_entry_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", native.__file__], capture_output=True,
                         text=True, check=True, timeout=60).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__native"]


def test_package_ships_stubs_and_marker():
    here = os.path.dirname(tavro_packet.__file__)
    assert os.path.isfile(os.path.join(here, "py.typed"))
    with open(os.path.join(here, "_native.pyi"), encoding="utf-8") as f:
        stub = f.read()
    assert "def list_interfaces() -> list[InterfaceInfo]:" in stub
    assert "class CapturePermissionError(PermissionError):" in stub


def raise_interface_not_found(name):
    raise native.InterfaceNotFoundError(f"network interface '{name}' not found")


def test_exceptions_pickle_to_the_same_class_and_text():
    import pickle

    for exc in (native.CapturePermissionError("no grant\n\nrun this"),
                native.InterfaceNotFoundError("no such interface"),
                native.CaptureStopTimeout("killed")):
        back = pickle.loads(pickle.dumps(exc))
        assert type(back) is type(exc)
        assert str(back) == str(exc)
        assert type(back).__qualname__ == type(exc).__name__


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_an_exception_raised_in_a_worker_reaches_the_parent(method):
    import multiprocessing

    with multiprocessing.get_context(method).Pool(1) as pool:
        with pytest.raises(native.InterfaceNotFoundError) as raised:
            pool.apply(raise_interface_not_found, ("nosuch0",))
    assert str(raised.value) == "network interface 'nosuch0' not found"
