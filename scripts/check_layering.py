#!/usr/bin/env python3
"""Checks the src/ folders against ARCHITECTURE.md's folder table, the one
home of the layering: each folder's direct includes of other folders and of
outside libraries are exactly its "may use" column, a folder uses only
folders above it in the table, only the extension's glue files include
nanobind or Python, and each file opens only its folder's namespace
(`tavro::<folder>`, `tavro` for base). Exits 1 and lists each offence."""

from __future__ import annotations

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The first path segment of an outside library's headers -> its name in the
# table. System headers (sys/, net/, ...) are not listed.
LIBRARIES = {
    "fmt": "fmt",
    "spdlog": "spdlog",
    "arrow": "Arrow",
    "asio": "Asio",
    "grpc": "gRPC",
    "grpcpp": "gRPC",
    "pcap": "libpcap",
    "nanobind": "nanobind",
}
# Namespaces of outside libraries that a file may reopen to specialise
# their templates.
OUTSIDE_NAMESPACES = {"std", "fmt", "nanobind", "arrow", "asio", "grpc"}
# A folder's own generated code, included under its own name.
GENERATED = {"tavrocloud": "trace_grpc"}
GLUE = re.compile(r"^(module|py_.*)\.(cpp|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
FOLDER_ROW = re.compile(r"^\|\s*`src/([a-z_]+)/`\s*\|")
# Comments, string and character literals: blanked before braces are
# counted (a raw string's delimiter is taken as plain).
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                   r"'(?:\\.|[^'\\\n])*'", re.S)
BRACE = re.compile(r"\bnamespace\s+([A-Za-z_][\w:]*)?\s*\{|[{}]")


def read_table(path: pathlib.Path) -> list[tuple[str, list[str]]]:
    """The folder table's rows in order: folder and its "may use" entries."""
    rows, column = [], None
    for line in path.read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if column is None and "may use" in cells:
            column = cells.index("may use")
            continue
        match = FOLDER_ROW.match(line.strip())
        if column is not None and match:
            entries = [e.strip() for e in cells[column].split(",") if e.strip()]
            rows.append((match.group(1), entries))
    return rows


def opened_namespaces(text: str) -> list[str]:
    """The named namespaces a file opens outside any other namespace."""
    text = NOISE.sub(" ", text)
    stack, found = [], []
    for match in BRACE.finditer(text):
        token = match.group(0)
        if token == "}":
            if stack:
                stack.pop()
        elif token == "{":
            stack.append(False)
        else:
            if match.group(1) and not any(stack):
                found.append(match.group(1))
            stack.append(True)
    return found


def namespace_allowed(name: str, folder: str, folders: set[str]) -> bool:
    parts = name.split("::")
    if parts[0] != "tavro":
        return parts[0] in OUTSIDE_NAMESPACES
    if folder == "base":
        return len(parts) == 1 or parts[1] not in folders
    return len(parts) >= 2 and parts[1] == folder


def main() -> int:
    src = ROOT / "src"
    rows = read_table(ROOT / "ARCHITECTURE.md")
    table = dict(rows)
    order = {name: i for i, (name, _) in enumerate(rows)}
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    bad = []
    for name, entries in rows:
        for entry in entries:
            if entry in table:
                if order[entry] >= order[name]:
                    bad.append(f"{name}/: may use {entry}, which is not above it in the table")
            elif entry not in LIBRARIES.values():
                bad.append(f"{name}/: \"may use\" names {entry!r}, neither a folder nor a "
                           f"known library")
    for folder in sorted(folders):
        if folder not in table:
            bad.append(f"{folder}/: folder missing from ARCHITECTURE.md's table")
            continue
        allowed = set(table[folder])
        used: set[str] = set()
        for path in sorted((src / folder).rglob("*.[ch]pp")):
            where = path.relative_to(src)
            text = path.read_text(encoding="utf-8")
            glue = folder == "native" and GLUE.match(path.name)
            for include in INCLUDE.findall(text):
                top = include.split("/", 1)[0]
                if top in ("nanobind", "Python.h") and not glue:
                    bad.append(f"{where}: includes {include} outside the extension's glue")
                if "/" not in include or GENERATED.get(top) == folder or top == folder:
                    continue
                name = top if top in folders else LIBRARIES.get(top)
                if name is None:
                    continue
                used.add(name)
                if name not in allowed:
                    bad.append(f"{where}: includes {include}, but {folder}/ may not use {name}")
            for namespace in opened_namespaces(text):
                if not namespace_allowed(namespace, folder, folders):
                    home = "tavro" if folder == "base" else f"tavro::{folder}"
                    bad.append(f"{where}: opens namespace {namespace}, outside {home}")
        for name in sorted(allowed - used):
            bad.append(f"{folder}/: \"may use\" lists {name}, which it never includes")
    for line in bad:
        print(f"layering: {line}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
