#!/usr/bin/env python3
"""Checks every #include under src/ against the layer table in ARCHITECTURE.md.

Each table row names a folder (`src/...`), the project folders its files may
include and the third-party libraries they may include. A file belongs to the
row of its deepest listed folder; an include of a project header belongs to the
row whose folder holds it. A folder listed in the table but absent from the tree
is skipped; a source folder that no row covers is an error, so a new folder
needs its row.

    check_includes.py [--root DIR]    check the tree at DIR (default: the repository)
    check_includes.py --self-test     check that a violation is caught
"""

import argparse
import pathlib
import re
import sys
import tempfile

# Third-party libraries by the headers that name them. Angle includes that
# match none of these are the standard library or the operating system,
# allowed everywhere.
THIRD_PARTY = [
    ("asio", re.compile(r"^boost/(asio|system)(/|\.hpp$)")),
    ("beast", re.compile(r"^boost/beast(/|\.hpp$)")),
    ("json", re.compile(r"^boost/json(/|\.hpp$)")),
    ("boost", re.compile(r"^boost/")),
    ("zstd", re.compile(r"^zstd(_errors)?\.h$")),
    ("lz4", re.compile(r"^lz4(hc|frame)?\.h$")),
    ("zlib", re.compile(r"^zlib\.h$")),
    ("deflate", re.compile(r"^libdeflate\.h$")),
    ("isal", re.compile(r"^isa-l(/|\.h$)")),
    ("openssl", re.compile(r"^openssl/")),
    ("python", re.compile(r"^(Python|structmember|frameobject)\.h$")),
    ("nanobind", re.compile(r"^nanobind/")),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CELL_ITEM = re.compile(r"`([^`]+)`")


def parse_table(architecture: pathlib.Path):
    """The rows of the layer table: {folder: (project folders, third-party names)}."""
    rows = {}
    for line in architecture.read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 5 or not cells[0].startswith("`src/"):
            continue
        folder = CELL_ITEM.findall(cells[0])[0].rstrip("/")
        project = {item.rstrip("/") for item in CELL_ITEM.findall(cells[3])}
        external = set(CELL_ITEM.findall(cells[4]))
        rows[folder] = ({p if p == "*" else "src/" + p for p in project}, external)
    return rows


def owner(path: str, folders) -> str | None:
    """The deepest folder that holds `path`, or None."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def third_party(header: str) -> str | None:
    for name, pattern in THIRD_PARTY:
        if pattern.search(header):
            return name
    return None


def check(root: pathlib.Path) -> list[str]:
    rows = parse_table(root / "ARCHITECTURE.md")
    if not rows:
        return ["ARCHITECTURE.md has no layer table"]
    folders = dict((f, f) for f in rows)
    problems = []
    for file in sorted((root / "src").rglob("*")):
        if file.suffix not in (".h", ".cc", ".inc") or not file.is_file():
            continue
        rel = file.relative_to(root).as_posix()
        home = owner(rel, folders)
        if home is None:
            problems.append(f"{rel}: no row of the layer table in ARCHITECTURE.md covers this folder")
            continue
        row = folders[home]
        allowed_project, allowed_external = rows[row]
        for number, line in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, header = m.groups()
            if kind == '"':
                target_home = owner("src/" + header, folders)
                if target_home is None:
                    if not (file.parent / header).exists():
                        problems.append(f"{rel}:{number}: {header} is in no folder of the table")
                    continue
                target = folders[target_home]
                if target != row and "*" not in allowed_project and target not in allowed_project:
                    problems.append(f"{rel}:{number}: {row} may not include {header} ({target})")
            else:
                name = third_party(header)
                if name and "*" not in allowed_external and name not in allowed_external:
                    problems.append(f"{rel}:{number}: {row} may not include <{header}> ({name})")
    return problems


def self_test() -> list[str]:
    """A small tree where one file breaks the table, one follows it."""
    table = "\n".join([
        "| folder | library | holds | may include | third party |",
        "|---|---|---|---|---|",
        "| `src/core/` | `core` | x | `core` | `boost` |",
        "| `src/scheduler/state/` | `state` | x | `core`, `scheduler/state` | `boost` |",
        "| `src/comm/` | `comm` | x | `core`, `comm` | `asio` |",
    ])
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "ARCHITECTURE.md").write_text(table)
        files = {
            "src/core/a.h": '#include <vector>\n#include <boost/unordered/unordered_flat_map.hpp>\n',
            "src/core/bad.cc": '#include "comm/c.h"\n#include <boost/asio/post.hpp>\n',
            "src/scheduler/state/s.h": '#include "core/a.h"\n',
            "src/core/uses_state.cc": '#include "scheduler/state/s.h"\n',
            "src/comm/c.h": '#include "core/a.h"\n#include <boost/asio/awaitable.hpp>\n',
            "src/stray/x.h": "\n",
        }
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        found = check(root)
    expected = [
        "src/core/bad.cc:1: src/core may not include comm/c.h (src/comm)",
        "src/core/bad.cc:2: src/core may not include <boost/asio/post.hpp> (asio)",
        "src/core/uses_state.cc:1: src/core may not include scheduler/state/s.h (src/scheduler/state)",
        "src/stray/x.h: no row of the layer table in ARCHITECTURE.md covers this folder",
    ]
    if found != expected:
        return ["self-test: expected", *expected, "self-test: found", *found]
    return []


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[2])
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    problems = self_test() if args.self_test else check(args.root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
