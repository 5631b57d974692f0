#!/usr/bin/env python3
"""Holds the #include lines of src/ and tests/unit/ to the arrows CMake declares.

Reads layers.json, which CMakeLists.txt writes into the build folder: every
target with its files and the libraries it links, PUBLIC and PRIVATE. Fails
(exit status 1, one line per fault) when
  - a file of a library includes a header of a library it does not link, or a
    library's header includes a header of one it links only PRIVATE;
  - a file includes Asio, Beast, nghttp2, zlib, ISA-L, OpenSSL, Boost.JSON or prometheus-cpp while its
    target does not link the library that provides it;
  - a header is in no target, or a file in two;
  - the declared graph has a cycle;
  - a declared arrow is used by no file of its target: no include of a
    header of the library (for a library of headers that imply others, such
    as Asio's TLS, which is built on OpenSSL, those count too). Only
    libraries without headers to tell their use (Threads::Threads) are
    taken on trust. A unit test uses its arrow when it includes a header of
    anything the library reaches.
A unit test may include the headers of everything its executable links, also
indirectly, and the test support of tests/ (its own folder's and
tests/unit/support/); a bench, the support beside it in bench/.

Usage: check_layers.py <build>/layers.json [--source-dir DIR]
"""

import argparse
import json
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)

# Angle-bracket headers whose library must be declared, longest prefix first.
EXTERNAL = [
    ("boost/asio/ssl", "gw_beast"),
    ("boost/beast", "gw_beast"),
    ("boost/asio", "gw_asio"),
    ("boost/json", "boost_json"),
    ("nghttp2/", "PkgConfig::NGHTTP2"),
    ("hiredis/", "hiredis::hiredis"),
    ("zlib.h", "ZLIB::ZLIB"),
    ("isa-l", "PkgConfig::ISAL"),
    ("openssl/", ("OpenSSL::SSL", "OpenSSL::Crypto")),
    ("prometheus/", "prometheus-cpp::core"),
]

# Which library an external header is the use of, for the unused-arrow check:
# the first match, longest prefix first. Headers of the TLS library proper
# against those of its cryptography; Asio's TLS and Beast each also use what
# they are built on.
USES = [
    ("boost/asio/ssl", ("gw_beast", "gw_asio", "OpenSSL::SSL", "OpenSSL::Crypto")),
    ("boost/beast", ("gw_beast", "gw_asio")),
    ("openssl/ssl", ("OpenSSL::SSL",)),
    ("openssl/tls1.h", ("OpenSSL::SSL",)),
    ("openssl/", ("OpenSSL::Crypto",)),
]


def external_library(header):
    for prefix, library in EXTERNAL:
        if header.startswith(prefix):
            return library if isinstance(library, tuple) else (library,)
    return None


def external_uses(header):
    for prefix, libraries in USES:
        if header.startswith(prefix):
            return libraries
    return external_library(header) or ()


def find_cycle(graph):
    """A cycle of the graph as a list of nodes, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for dep in sorted(graph.get(node, ())):
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep, path)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def closure(graph, start):
    seen, todo = set(), [start]
    while todo:
        for dep in graph.get(todo.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def check(targets, source_dir):
    faults = []
    owner = {}
    for t in targets:
        for f in t["files"]:
            if f in owner:
                faults.append(f"{f}: in both {owner[f]} and {t['target']}")
            owner[f] = t["target"]
    graph = {t["target"]: set(t["public"]) | set(t["private"]) for t in targets}

    cycle = find_cycle({name: {d for d in deps if d in graph} for name, deps in graph.items()})
    if cycle:
        faults.append("cycle: " + " -> ".join(cycle))

    for src in sorted(source_dir.joinpath("src").rglob("*.h")):
        rel = src.relative_to(source_dir).as_posix()
        if rel not in owner:
            faults.append(f"{rel}: in no target")

    # Libraries whose use the includes can show: ours, and the external ones
    # some header stands for.
    telling = set(graph) | {lib for _, libs in EXTERNAL for lib in (libs if isinstance(libs, tuple) else (libs,))}
    telling |= {lib for _, libs in USES for lib in libs}

    for t in targets:
        name = t["target"]
        is_test = all(f.startswith("tests/") for f in t["files"])
        allowed = closure(graph, name) if is_test else graph[name]
        public = set(t["public"])
        used = set()
        for f in t["files"]:
            path = source_dir / f
            text = path.read_text(encoding="utf-8", errors="replace")
            for kind, header in INCLUDE.findall(text):
                if kind == "<":
                    used.update(external_uses(header))
                    needed = external_library(header)
                    if needed and name not in needed and not allowed.intersection(needed):
                        faults.append(f"{f}: includes <{header}> but {name} does not link {' or '.join(needed)}")
                    continue
                local = path.parent / header
                if local.exists() and any(local.resolve().is_relative_to(source_dir / d) for d in ("tests", "bench")):
                    continue  # test or bench support, beside its users
                if is_test and (source_dir / "tests" / "unit" / header).exists():
                    continue  # the unit tests' shared support, tests/unit/support/
                header_path = f"src/{header}"
                dep = owner.get(header_path)
                used.add(dep)
                if dep is None:
                    faults.append(f"{f}: includes \"{header}\", which no target holds")
                elif dep == name:
                    continue
                elif dep not in allowed:
                    faults.append(f"{f}: includes \"{header}\" of {dep}, which {name} does not link")
                elif f.endswith(".h") and not is_test and dep not in public:
                    faults.append(f"{f}: a header of {name} includes \"{header}\" of {dep}, linked only PRIVATE")
        for dep in sorted(graph[name]):
            reached = {dep} | (closure(graph, dep) if is_test else set())
            if dep in telling and not used & reached:
                faults.append(f"{name} -> {dep}: declared, but no file of {name} includes a header of it")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("layers", type=pathlib.Path)
    parser.add_argument("--source-dir", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    targets = json.loads(args.layers.read_text())
    faults = check(targets, args.source_dir.resolve())
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) or arrow(s) outside the declared layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
