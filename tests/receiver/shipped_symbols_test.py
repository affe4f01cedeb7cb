#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the installed libraries and the plug-in let out: the archives and libkelvra.so.0 define no
global symbol but the kelvra_ functions of kelvra.h and names in namespace kelvra (weak std::
template instantiations aside; the shared library exports the kelvra_ functions alone), and no
symbol of test machinery is in any of them or in the plug-in."""
import argparse
import re
import subprocess
import sys

# Seam wrappers, fault injection, probes, gates and allocation counters of test builds.
MACHINERY = re.compile(
    r"(?<![a-z])(seam|fault|probe|gate)|__wrap_|__real_|(live|limit)_allocations", re.IGNORECASE)
WEAK_TYPES = set("WVu")
NM = "nm"  # a cross build passes the target's (--nm)


def nm(*args):
    result = subprocess.run([NM, *args], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        sys.exit(f"FAILED: nm {' '.join(args)}\n{result.stderr}")
    symbols = []
    for line in result.stdout.splitlines():
        parts = line.split(maxsplit=2) if line[:1] != " " else ["", *line.split(maxsplit=1)]
        if len(parts) == 3:  # archive member headers and blank lines have fewer fields
            symbols.append((parts[1], parts[2]))
    return symbols


def public_names(header):
    with open(header) as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.DOTALL)
    return set(re.findall(r"\b(kelvra_\w+)\s*\(", text))


def stray_globals(path, public):
    """Defined global symbols of an archive that are neither public nor in namespace kelvra nor
    one of the library's own C names (kelvra_internal_, which the shared library hides)."""
    raw = nm("--defined-only", "--extern-only", path)
    demangled = nm("-C", "--defined-only", "--extern-only", path)
    stray = []
    for (kind, name), (_, readable) in zip(raw, demangled):
        if name in public or readable.startswith(("kelvra::", "kelvra_internal_")):
            continue
        if kind in WEAK_TYPES and re.match(r"(std::|__gnu_cxx::|(typeinfo|vtable).* for std::)",
                                           readable):
            continue
        stray.append(f"{kind} {readable}")
    return stray


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--header", required=True)
    parser.add_argument("--archive", action="append", default=[])
    parser.add_argument("--shared", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--nm", default="nm", help="nm for the target's object files")
    args = parser.parse_args()
    global NM
    NM = args.nm
    public = public_names(args.header)
    if len(public) < 10:
        sys.exit(f"FAILED: the functions of {args.header} were not found: {sorted(public)}")

    failures = []
    for archive in args.archive:
        failures += [f"{archive}: global {s}" for s in stray_globals(archive, public)]
    exported = {name.split("@")[0]: kind for kind, name in nm("-D", "--defined-only", args.shared)}
    extra = sorted(n for n, kind in exported.items() if n not in public and kind != "A")
    missing = sorted(public - exported.keys())
    if extra:
        failures.append(f"{args.shared}: exports {extra}")
    if missing:
        failures.append(f"{args.shared}: does not export {missing}")
    for path in [*args.archive, args.shared, args.module]:
        failures += [f"{path}: test machinery {kind} {name}" for kind, name in nm("-C", path)
                     if MACHINERY.search(name)]
    if failures:
        sys.exit("FAILED:\n" + "\n".join(failures))
    print(f"shipped symbols: ok ({len(public)} public functions)")


if __name__ == "__main__":
    main()
