#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kelvra-emulate as a program: its exit status, the process tree of the program it runs (what the
program leaves behind, kelvra-emulate killed), an unplug that reaches the program, and the kinds of
--source-file. Every wait is bounded."""
import argparse
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import source_option_cases

ARGS = None
BOUND = 60  # seconds: a generous bound for anything to happen


def processes_with(marker):
    """Pids of the processes whose command line holds `marker`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return found


def wait_gone(marker, bound=BOUND):
    deadline = time.monotonic() + bound
    while processes_with(marker):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def read_line(stream, bound=BOUND):
    """One line from a binary pipe, or None when none came within `bound` seconds."""
    data = b""
    deadline = time.monotonic() + bound
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream.fileno()], [], [], left)[0]:
            return None
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


class KelvraEmulateTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.seq = 0

    def tearDown(self):
        self.tmp.cleanup()

    def marker(self):
        """A `sleep` argument no other process has: 900 s plus a fraction of our own."""
        self.seq += 1
        return f"{900 + self.seq}.{os.getpid()}"

    def emulate(self, *program, options=(), **kwargs):
        return subprocess.run([ARGS.emulate, *options, "--", *program], capture_output=True,
                              text=True, timeout=BOUND, **kwargs)

    def test_exit_status_and_what_the_program_leaves(self):
        client = ARGS.client
        out = os.path.join(self.dir, "client.out")
        deaf = os.path.join(self.dir, "deaf")  # there once TERM is ignored
        # (name, shell program with MARK in a process that must be gone after, status)
        cases = [
            ("exit code", "exit 7", 7),
            ("signal", "kill -TERM $$", 128 + signal.SIGTERM),
            ("background sleep", "sleep MARK & exit 4", 4),
            # TERM ignored by the program and by what it left: KILL after the grace time.
            ("deaf to TERM",
             f"trap '' TERM; (trap '' TERM; : > {deaf}; sleep MARK; :) & "
             f"until [ -e {deaf} ]; do sleep 0.05; done; exit 5", 5),
            # A grandchild that still streams is ended before the receiver goes, not cut off.
            ("grandchild streaming",
             f"exec 3>{out}; '{client}' --timeout MARK >&3 2>&1 & "
             f"until grep -q streaming {out}; do sleep 0.05; done; exit 0", 0),
        ]
        for name, script, status in cases:
            with self.subTest(name):
                mark = self.marker()
                result = self.emulate("sh", "-c", script.replace("MARK", mark))
                self.assertEqual(result.returncode, status, result.stderr)
                # kelvra-emulate returned: nothing of the tree may still run.
                self.assertEqual(processes_with(mark), [], name)
                self.assertNotIn("libumockdev-preload", result.stderr)
                if name == "grandchild streaming":
                    with open(out) as f:
                        said = f.read()
                    self.assertIn("streaming", said)
                    self.assertNotIn("received EOF", said)
        result = self.emulate("/nonexistent/program")
        self.assertEqual(result.returncode, 127)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_signals_to_kelvra_emulate(self):
        # A signal sent to kelvra-emulate reaches the program once: its status is the program's.
        mark = self.marker()
        script = "trap 'echo got; exit 9' TERM; echo ready; sleep MARK & wait".replace("MARK", mark)
        proc = subprocess.Popen([ARGS.emulate, "--", "sh", "-c", script], stdout=subprocess.PIPE)
        try:
            self.assertEqual(read_line(proc.stdout), "ready")
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=BOUND), 9)
            # Bounded: a process left behind would hold the pipe open.
            out, _ = proc.communicate(timeout=BOUND)
            self.assertEqual(out.split(), [b"got"])
        finally:
            proc.kill()
            proc.wait()
        self.assertTrue(wait_gone(mark, 0))

    def test_kill_9_of_kelvra_emulate_ends_the_tree(self):
        marks = [self.marker(), self.marker()]
        # A child, and a daemon-like grandchild of a session of its own.
        script = f"sleep {marks[0]} & setsid sh -c 'sleep {marks[1]}' & echo ready; wait"
        proc = subprocess.Popen([ARGS.emulate, "--", "sh", "-c", script], stdout=subprocess.PIPE)
        try:
            self.assertEqual(read_line(proc.stdout), "ready")
            for mark in marks:
                self.assertNotEqual(processes_with(mark), [])
            proc.kill()
            proc.wait(timeout=BOUND)
            for mark in marks:
                self.assertTrue(wait_gone(mark), mark)
        finally:
            proc.kill()
            proc.wait()

    def test_unplug_reaches_the_program(self):
        result = self.emulate(ARGS.client, "--timeout", "60", options=["--unplug-after", "0.5"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for line in ("streaming", "transfer: no-device", "submit: no-device", "control: no-device",
                     "hotplug: left"):
            self.assertIn(line, result.stdout.splitlines())
        self.assertNotIn("No such device", result.stderr)

    def test_source_file_kinds(self):
        regular = os.path.join(self.dir, "words.raw")
        with open(regular, "wb") as f:
            f.write(bytes(range(256)) * 16)
        sparse = os.path.join(self.dir, "sparse.raw")
        with open(sparse, "wb") as f:
            f.truncate(1 << 30)
        fifo = os.path.join(self.dir, "words.fifo")
        os.mkfifo(fifo)
        # (path, status, what its one line says)
        cases = [
            (regular, 0, None),
            (fifo, 0, None),  # no writer: neither refused nor waited for
            (self.dir, 2, "a directory"),
            ("/dev/zero", 2, "a device"),
            (os.path.join(self.dir, "absent.raw"), 2, "No such file"),
        ]
        for path, status, says in cases:
            with self.subTest(path):
                result = self.emulate("true", options=["--source-file", path])
                self.assertEqual(result.returncode, status, result.stderr)
                if says:
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn(says, result.stderr)
        # Replay from standard input (a pipe).
        with open(regular, "rb") as words:
            result = self.emulate("true", options=["--source-file", "/dev/stdin"], stdin=words)
        self.assertEqual(result.returncode, 0, result.stderr)
        # A 1 GiB sparse file is read in pieces: memory stays far below its size. The maximum
        # resident size is taken in a fresh interpreter whose only child is kelvra-emulate.
        probe = ("import resource, subprocess, sys;"
                 "r = subprocess.run(sys.argv[1:]).returncode;"
                 "print(r, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
        result = subprocess.run([sys.executable, "-c", probe, ARGS.emulate, "--source-file", sparse,
                                 "--", "true"], capture_output=True, text=True, timeout=BOUND)
        status, max_rss_kib = map(int, result.stdout.split())
        self.assertEqual(status, 0, result.stderr)
        self.assertLess(max_rss_kib, 256 * 1024)

    def test_the_program_gets_the_preload_and_the_testbed(self):
        preload = "libumockdev-preload.so.0"
        # (LD_PRELOAD of kelvra-emulate or None, LD_PRELOAD the program must see)
        cases = [
            (None, preload),
            ("", preload),
            ("libc.so.6", f"{preload}:libc.so.6"),
            # Already there: kept as it is, the other library too.
            (f"libc.so.6:{preload}", f"libc.so.6:{preload}"),
        ]
        script = 'printf "%s\\n" "$LD_PRELOAD"; [ -d "$UMOCKDEV_DIR/dev" ] && echo testbed'
        for given, seen in cases:
            with self.subTest(given=given):
                env = {k: v for k, v in os.environ.items()
                       if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
                if given is not None:
                    env["LD_PRELOAD"] = given
                result = self.emulate("sh", "-c", script, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), [seen, "testbed"])

    def test_source_options_answer_as_in_kelvra_host(self):
        for args, error in source_option_cases.CASES:
            with self.subTest(args=args):
                result = self.emulate("true", options=args)
                if error is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")
                else:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stderr.splitlines(), [f"kelvra-emulate: {error}"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulate", required=True)
    parser.add_argument("--client", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
