"""The remediation text the extension shows, read from the files the C++
test of the text reads too (tests/remediation_texts/)."""

import pathlib

TEXTS = pathlib.Path(__file__).resolve().parents[1] / "remediation_texts"
FIXED_INSTALL = "sudo <python of the tavro_packet install> -m tavro_packet install-helper"
FIXED_STATUS = "<python of the tavro_packet install> -m tavro_packet status"


def remediation(install: str = FIXED_INSTALL, status: str = FIXED_STATUS, gap: str = "unknown",
                add_member: str = "", cause: str = "") -> str:
    """The text for one gap (unknown, not_granted, not_in_group, not_in_this_login,
    cannot_use)."""
    template = (TEXTS / f"{gap}.txt").read_text(encoding="utf-8")
    return template.format(install=install, status=status, add_member=add_member, cause=cause)
