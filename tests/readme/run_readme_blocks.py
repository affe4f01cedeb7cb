#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the README's command blocks that are marked for it, in order, as a new user would paste
them on a fresh clone, and fails naming the block and its output when one fails.

In README.md's source a block is marked by a comment on its own line before it:

    <!-- readme-test -->               the next code block runs in bash (set -e, pipefail)
    <!-- readme-test: file NAME -->    the next code block is written to NAME in the tree first

Blocks not marked need a receiver, a display, root or the machine's own system; the README says
why beside each. The tree the blocks see is the working tree as a clone would have it: in a mount
namespace of its own, an overlay over the source folder throws away whatever the blocks write, and
every ignored path (out/, dist/, the other build folders) is hidden, except build/, which is reused
so that the blocks that build do not build everything again (their writes go to the overlay too).
HOME is an empty throw-away folder, so "--prefix ~/.local" installs into it.

Exit 0 when every marked block passed, 1 when one failed or a marker is broken, 77 when this
machine cannot make the namespace (neither root nor user namespaces with overlays).
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARKER = re.compile(r"^<!--\s*readme-test(?::\s*file\s+(\S+))?\s*-->\s*$")
SKIP = 77


def parse_blocks(readme):
    """The marked blocks of the README in order: dicts with line, heading, kind, file and text."""
    lines = open(readme, encoding="utf-8").read().splitlines()
    blocks, errors = [], []
    heading = "(top)"
    i = 0
    while i < len(lines):
        line = lines[i]
        if re.match(r"#{1,6} ", line):
            heading = line.lstrip("#").strip()
        match = MARKER.match(line.strip())
        if not match:
            if "readme-test" in line and line.lstrip().startswith("<!--"):
                errors.append(f"README.md:{i + 1}: marker not understood: {line.strip()}")
            i += 1
            continue
        marker_line = i + 1
        i += 1
        while i < len(lines) and not lines[i].strip():
            i += 1
        body = []
        if i < len(lines) and lines[i].startswith("```"):
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                errors.append(f"README.md:{marker_line}: the fenced block after the marker never ends")
            i += 1
        elif i < len(lines) and lines[i].startswith("    "):
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
        else:
            errors.append(f"README.md:{marker_line}: the marker is not followed by a code block")
            continue
        blocks.append({
            "line": marker_line + 1,
            "heading": heading,
            "kind": "file" if match.group(1) else "sh",
            "file": match.group(1),
            "text": "\n".join(body) + "\n",
        })
    return blocks, errors


def describe(block):
    first = next((l for l in block["text"].splitlines() if l.strip()), "")
    return f'README.md:{block["line"]} ("{block["heading"]}"): {first.strip()}'


def ignored_paths(source):
    """What a fresh clone would not have: the ignored files and folders of the working tree."""
    result = subprocess.run(
        ["git", "-C", source, "ls-files", "--others", "--ignored", "--exclude-standard",
         "--directory"], capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        sys.exit(f"git ls-files failed in {source}: {result.stderr.strip()}")
    return [p.rstrip("/") for p in result.stdout.splitlines() if p.strip()]


def run_block(block, source, env, seconds):
    """Runs one block in bash in its own process group; returns (status, output, seconds)."""
    start = time.monotonic()
    with tempfile.TemporaryFile(mode="w+") as out:
        process = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", block["text"]],
                                   cwd=source, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            status = f"timed out after {seconds} s"
        # What the block left running (a server started with &) goes with it.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out.seek(0)
        return status, out.read(), time.monotonic() - start


def inner(args):
    """In the mount namespace: the overlay, the hidden paths, then every block in order."""
    plan = json.load(open(args.inner))
    source, layer = plan["source"], plan["layer"]
    try:
        # The overlay's own layers on a tmpfs: an overlay cannot have its upper layer on another.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "readme-test", layer], check=True)
        for d in ("upper", "work", "empty", "home"):
            os.mkdir(os.path.join(layer, d))
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={source},upperdir={layer}/upper,workdir={layer}/work", source],
                       check=True, capture_output=True, text=True)
    except (subprocess.CalledProcessError, OSError) as error:
        print(f"SKIPPED: no overlay of the source folder here: {getattr(error, 'stderr', error)}")
        return SKIP
    for path in plan["hide"]:
        full = os.path.join(source, path)
        if os.path.isdir(full) and not os.path.islink(full):
            subprocess.run(["mount", "--bind", os.path.join(layer, "empty"), full], check=True)
        elif os.path.lexists(full):
            os.unlink(full)
    home = os.path.join(layer, "home")
    for block in plan["blocks"]:
        if block["kind"] == "file":
            with open(os.path.join(source, block["file"]), "w", encoding="utf-8") as f:
                f.write(block["text"])
            print(f'wrote {block["file"]} from README.md:{block["line"]}')

    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("SOAPY_SDR_", "UMOCKDEV_", "KELVRA_")) and k not in (
               "LD_PRELOAD", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH", "DISPLAY",
               "WAYLAND_DISPLAY", "MAKEFLAGS")}
    # A Debian user's programs first (python3 with python3-soapysdr, not one of a version manager).
    env["PATH"] = "/usr/bin:/bin:" + env.get("PATH", "")
    env["HOME"] = home
    failed = []
    for block in plan["blocks"]:
        if block["kind"] != "sh":
            continue
        status, output, seconds = run_block(block, source, env, plan["timeout"])
        if status == 0:
            print(f"passed ({seconds:.1f} s): {describe(block)}")
            if plan["verbose"]:
                print("\n".join("  | " + l for l in output.splitlines()))
            continue
        failed.append(describe(block))
        text = "\n".join("    " + l for l in block["text"].splitlines())
        tail = "\n".join(output.splitlines()[-80:])
        print(f"FAILED ({status if isinstance(status, str) else 'exit ' + str(status)}, "
              f"{seconds:.1f} s): {describe(block)}\n{text}\n--- its output (last 80 lines):\n{tail}\n---")
    if failed:
        print(f"{len(failed)} README block(s) failed:\n  " + "\n  ".join(failed))
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the source tree (its README.md)")
    parser.add_argument("--build", help="the build folder to reuse: must be SOURCE/build")
    parser.add_argument("--timeout", type=int, default=300, help="seconds per block")
    parser.add_argument("--list", action="store_true", help="list the marked blocks and stop")
    parser.add_argument("--verbose", action="store_true", help="show the output of passing blocks too")
    parser.add_argument("--inner", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        return inner(args)

    source = os.path.realpath(args.source)
    blocks, errors = parse_blocks(os.path.join(source, "README.md"))
    if errors:
        print("\n".join(errors))
        return 1
    if not any(b["kind"] == "sh" for b in blocks):
        print("FAILED: README.md marks no command block (<!-- readme-test -->)")
        return 1
    if args.list:
        for block in blocks:
            print(describe(block) + (f' -> {block["file"]}' if block["file"] else ""))
        return 0
    build = os.path.realpath(args.build or os.path.join(source, "build"))
    if build != os.path.join(source, "build"):
        # The README's blocks name build/: another folder would be configured again as build/.
        print(f"SKIPPED: the README's blocks use {source}/build, not {build}")
        return SKIP
    hide = [p for p in ignored_paths(source) if p != "build" and not p.startswith("build/")]

    layer = tempfile.mkdtemp(prefix="kelvra-readme.")
    try:
        plan = os.path.join(layer + ".json")
        with open(plan, "w") as f:
            json.dump({"source": source, "layer": layer, "hide": hide, "blocks": blocks,
                       "timeout": args.timeout, "verbose": args.verbose}, f)
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            namespace[1:1] = ["--user", "--map-root-user"]
        probe = subprocess.run(namespace + ["true"], capture_output=True, text=True, timeout=60)
        if probe.returncode != 0:
            print(f"SKIPPED: no mount namespace here ({' '.join(namespace)}): {probe.stderr.strip()}")
            return SKIP
        start = time.monotonic()
        status = subprocess.run(namespace + [sys.executable, os.path.abspath(__file__), "--source",
                                             source, "--inner", plan]).returncode
        print(f"{sum(b['kind'] == 'sh' for b in blocks)} marked block(s), "
              f"{time.monotonic() - start:.1f} s in all")
        return status
    finally:
        shutil.rmtree(layer, ignore_errors=True)
        if os.path.exists(layer + ".json"):
            os.unlink(layer + ".json")


if __name__ == "__main__":
    sys.exit(main())
