#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kelvra-host end to end: the real plug-in streams from the emulated receiver; the files the
host writes are read back here by independent readers (Python's wave module, the PNG header,
the CSV), and its error handling is checked case by case."""
import argparse
import array
import csv
import json
import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave
from datetime import datetime, timezone

# The values of the emulated source's options, shared with kelvra-emulate's test.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emulator"))
import source_option_cases  # noqa: E402

ARGS = None
BLOCK = 65536  # complex samples per callback


def receiver_attached():
    root = "/sys/bus/usb/devices"
    for name in os.listdir(root) if os.path.isdir(root) else []:
        try:
            with open(f"{root}/{name}/idVendor") as v, open(f"{root}/{name}/idProduct") as p:
                if v.read().strip() == "1d50" and p.read().strip() == "60a1":
                    return True
        except OSError:
            pass
    return False


class KelvraHostTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.env = dict(os.environ, XDG_DESKTOP_DIR=os.path.join(self.dir, "Desktop"),
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"))

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def host(self, *args, plugin=None, timeout=120):
        command = [ARGS.tool, "--plugin", plugin or ARGS.plugin, "-q"] + list(args)
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              env=self.env)

    def check_wav(self, path, rate):
        """Header read by the wave module; the data chunk must hold exactly the whole blocks."""
        with wave.open(path, "rb") as w:
            self.assertEqual(2, w.getnchannels())
            self.assertEqual(2, w.getsampwidth())
            self.assertEqual(rate, w.getframerate())
            frames = w.getnframes()
            data = w.readframes(frames)
        self.assertEqual(frames * 4, len(data))
        self.assertGreater(frames, 0)
        self.assertEqual(0, frames % BLOCK)
        self.assertEqual(os.path.getsize(path), 80 + frames * 4)
        return frames

    def read_csv(self, path):
        with open(path) as f:
            rows = list(csv.reader(f))
        self.assertEqual(["frequency_hz", "power_dbfs"], rows[0])
        return [(float(a), float(b)) for a, b in rows[1:]]

    def test_tone_appears_at_its_frequency_in_wav_spectrum_and_picture(self):
        cases = [  # rate option, rate in Hz, LO, tone offset, FFT size
            ("2.5", 2500000, "100M", 300000, 4096),
            ("10", 10000000, "433.92M", -1200000, 8192),
        ]
        for rate_option, rate, lo, offset, fft in cases:
            with self.subTest(rate=rate, offset=offset):
                wav_path = self.path(f"tone{rate}.wav")
                result = self.host("--emulate", "--rate", rate_option, "--lo", lo, "--tone",
                                   f"{offset},-20", "--noise", "-70", "--fft", str(fft),
                                   "-d", "1.5", "-o", wav_path, "--no-settings")
                self.assertEqual(0, result.returncode, result.stderr)
                frames = self.check_wav(wav_path, rate)
                received = int(re.search(r"blocks: +(\d+) received", result.stdout).group(1))
                self.assertEqual(received * BLOCK, frames)

                spectrum = self.read_csv(self.path(f"tone{rate}-spectrum.csv"))
                self.assertEqual(fft, len(spectrum))
                bin_hz = rate / fft
                lo_hz = float(lo.rstrip("M")) * 1e6
                self.assertAlmostEqual(lo_hz - rate / 2, spectrum[0][0], delta=0.5)
                peak_hz, peak_db = max(spectrum, key=lambda row: row[1])
                mirrored = abs(peak_hz - (lo_hz - offset)) <= bin_hz
                self.assertLessEqual(
                    abs(peak_hz - (lo_hz + offset)), bin_hz,
                    f"strongest bin at {peak_hz} Hz, {peak_hz - lo_hz:+.0f} Hz from the LO" +
                    (": the spectrum is mirrored (emulated tone or converter sign)"
                     if mirrored else ""))
                noise = sorted(db for _, db in spectrum)[len(spectrum) // 2]
                self.assertGreater(peak_db - noise, 30.0)

                with open(self.path(f"tone{rate}.png"), "rb") as f:
                    head = f.read(24)
                self.assertEqual(b"\x89PNG\r\n\x1a\n", head[:8])
                width, height = struct.unpack(">II", head[16:24])
                self.assertGreater(width, 1000)
                self.assertGreater(height, 600)

    def test_settings_are_restored_by_the_next_run(self):
        settings = self.path("host.ini")
        first = self.host("--emulate", "--rate", "10", "--gain", "20", "--bias", "on", "-d",
                          "0.3", "--settings", settings, "-o", self.path("a.wav"))
        self.assertEqual(0, first.returncode, first.stderr)
        with open(settings) as f:
            stored = dict(line.strip().split("=", 1) for line in f
                          if re.match(r"^\d+=", line))
        self.assertEqual("Kelvra_4.x", stored["0"])
        self.assertEqual(("20", "1", "1"), (stored["3"], stored["6"], stored["8"]))

        second = self.host("--emulate", "-d", "0.3", "--settings", settings, "-o",
                           self.path("b.wav"))
        self.assertEqual(0, second.returncode, second.stderr)
        self.assertIn("10000000 samples/s (rate index 1), gain step 20 (13.5 dB), bias tee on",
                      second.stdout)
        self.check_wav(self.path("b.wav"), 10000000)
        # A bias tee that only the file switches on is named before the stream starts.
        self.assertRegex(second.stderr, r"^kelvra-host: bias tee on, as settings file .*host\.ini "
                                        r"stores it \(--bias off switches it off\)\n$")
        # --bias off reaches the plug-in with the settings, so OpenHW never switches it on.
        off = self.host("--emulate", "-d", "0.3", "--settings", settings, "--bias", "off", "--log",
                        "-o", self.path("off.wav"))
        self.assertEqual(0, off.returncode, off.stderr)
        self.assertEqual("", off.stderr)
        with open(os.path.join(self.dir, "Desktop", "ExtIO_Kelvra.log")) as f:
            log = f.read()
        self.assertTrue(0 <= log.find("Called ExtIoSetSetting( idx = 8, '0' )")
                        < log.find("OpenHW()"), log)
        self.assertNotIn("Called ExtIoSetSetting( idx = 8, '1' )", log)

        # A gain in dB goes to the nearest step and is stored in turn.
        third = self.host("--emulate", "-d", "0.3", "--settings", settings, "--gain-db", "-49",
                          "-o", self.path("c.wav"))
        self.assertEqual(0, third.returncode, third.stderr)
        self.assertIn("gain step 2 (-50.2 dB)", third.stdout)
        with open(settings) as f:
            self.assertIn("\n3=2\n", f.read())

        # A range mode of the bias tee, with its range, comes back too.
        fourth = self.host("--emulate", "-d", "0.3", "--settings", settings, "--bias",
                           "on-in-range", "--bias-min", "50000", "--bias-max", "150000",
                           "-o", self.path("d.wav"))
        self.assertEqual(0, fourth.returncode, fourth.stderr)
        fifth = self.host("--emulate", "-d", "0.3", "--settings", settings, "-o",
                          self.path("e.wav"))
        self.assertEqual(0, fifth.returncode, fifth.stderr)
        self.assertIn("gain step 2 (-50.2 dB), bias tee on in range", fifth.stdout)
        with open(settings) as f:
            text = f.read()
        for line in ("\n8=3\n", "\n9=50000\n", "\n10=150000\n"):
            self.assertIn(line, text)

    def test_bad_input_gives_one_line_and_its_exit_code(self):
        not_a_library = self.path("notes.so")
        with open(not_a_library, "w") as f:
            f.write("not a shared library\n")
        one_byte = self.path("one.raw")
        with open(one_byte, "wb") as f:
            f.write(b"\x01")
        wav = self.path("bad.wav")
        cases = [  # arguments, plug-in, exit code, pattern of the one line on stderr
            (["--bogus"], None, 2, r"unknown option '--bogus'"),
            (["--rate", "5"], None, 2, r"sample rate is 2\.5 or 10"),
            (["--lo"], None, 2, r"--lo needs a value"),
            (["--lo", "0"], None, 2, r"LO must lie between"),
            (["--duration", "-1"], None, 2, r"duration"),
            (["--fft", "1000"], None, 2, r"power of two"),
            (["--bias", "sometimes"], None, 2, r"off, on, off-in-range or on-in-range"),
            (["--tone", "250k"], None, 2, r"add --emulate"),
            (["--emulate", "--gain", "27"], None, 2, r"gain step 27 out of range.*0 to 26"),
            (["--emulate", "--gain-db", "80"], None, 2, r"gain 80\.0 dB out of range"),
            ([], self.path("absent.so"), 3, r"absent\.so: No such file or directory"),
            ([], not_a_library, 3, r"notes\.so cannot be loaded"),
            ([], ARGS.fake_plugin, 3, r"missing exports SetCallback, OpenHW, StartHW"),
            (["--emulate", "-o", self.path("no/such/dir/x.wav")], None, 5,
             r"cannot write .*no/such/dir/x\.wav: No such file or directory"),
            (["--lo", "5G"], None, 2, r"LO must lie between 24 MHz and 4294967295 Hz"),
            (["-f", "-100M"], None, 2, r"LO must lie between 24 MHz and 4294967295 Hz"),
            (["--lo", "23.9M"], None, 2, r"--clamp"),
            (["--emulate", "--source-file", self.path("absent.raw")], None, 2,
             r"--source-file .*absent\.raw: No such file or directory"),
            (["--emulate", "--source-file", one_byte], None, 2, r"no whole receiver word"),
            (["--emulate", "--bias-min", "200000", "--bias-max", "100000"], None, 2,
             r"--bias-min must not lie above --bias-max \(0 to 2147483647 kHz\)"),
            (["--format", "cu8"], None, 2, r"--format applies to --raw"),
            (["-n", "0"], None, 2, r"number of samples"),
            (["--emulate", "--emulate-serials", "A,B", "--device", "C"], None, 4,
             r"no receiver with serial C is attached; attached: A, B \(see --list\)$"),
            (["--device", "X"], None, 4, r"no receiver with serial X is attached"),
            (["--device", "X", "--emulate-serials", "X"], None, 2, r"add --emulate"),
        ]
        if not receiver_attached():
            cases.append(([], None, 4, r"receiver not opened; the plug-in says: Error: Kelvra "
                                       r"not found! Error code -\d+: 'KELVRA_ERROR_\w+'$"))
        for args, plugin, code, pattern in cases:
            with self.subTest(args=args, plugin=plugin):
                # The case's own options come last, so that one without its value stays so.
                common = ["-d", "0.2"]
                if "--settings" not in args:
                    common += ["--no-settings"]
                if "-o" not in args:
                    common += ["-o", wav]
                result = self.host(*(common + args), plugin=plugin)
                self.assertEqual(code, result.returncode, result.stderr)
                lines = [line for line in result.stderr.splitlines() if line.strip()]
                self.assertEqual(1, len(lines), result.stderr)
                self.assertRegex(lines[0], r"^kelvra-host: " + ".*" + pattern)
                # A run that failed leaves no files of its own behind.
                self.assertFalse(os.path.exists(wav), args)
                self.assertFalse(os.path.exists(self.path("bad.png")), args)

    def test_source_options_answer_as_in_kelvra_emulate(self):
        wav = self.path("s.wav")
        for args, error in source_option_cases.CASES:
            with self.subTest(args=args):
                result = self.host("--emulate", "-d", "0.2", "--no-settings", "-o", wav, *args)
                if error is None:
                    self.assertEqual(0, result.returncode, result.stderr)
                    self.assertEqual("", result.stderr)
                    os.remove(wav)
                else:
                    self.assertEqual(2, result.returncode, result.stderr)
                    self.assertEqual([f"kelvra-host: {error}"], result.stderr.splitlines())
                    self.assertFalse(os.path.exists(wav), args)
        # The summary reports such a source; "off" is no noise at all.
        result = self.host("--emulate", "-d", "0.2", "--no-settings", "-o", wav, "--tone",
                           "-5M,-150", "--noise", "off")
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn("source: tone -5000000 Hz at -150.0 dBFS, no noise (", result.stdout)

    def test_ctrl_c_stops_the_plugin_and_leaves_a_complete_wav(self):
        wav_path = self.path("stopped.wav")
        settings = self.path("s.ini")
        command = [ARGS.tool, "--plugin", ARGS.plugin, "-q", "--emulate", "--log", "-d", "0",
                   "--settings", settings, "-o", wav_path]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=self.env)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (
                not os.path.exists(wav_path) or os.path.getsize(wav_path) < 4 * BLOCK * 4):
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        self.assertEqual(0, process.returncode, err)
        self.assertIn("stopped by Ctrl-C", out)
        self.assertGreaterEqual(self.check_wav(wav_path, 2500000), 4 * BLOCK)
        self.assertTrue(os.path.exists(settings))
        # The plug-in's own log shows the host's order of calls up to the end.
        with open(os.path.join(self.dir, "Desktop", "ExtIO_Kelvra.log")) as f:
            log = f.read()
        order = [log.find(name) for name in
                 ("OpenHW()", "StartHW64()", "StopHW()", "CloseHW()")]
        self.assertNotIn(-1, order, log)
        self.assertEqual(sorted(order), order, log)

    def wav_samples(self, path):
        with wave.open(path, "rb") as w:
            data = array.array("h", w.readframes(w.getnframes()))
        self.assertEqual("little", sys.byteorder)
        return data

    def test_raw_and_sigmf_recordings_hold_the_wav_samples_and_describe_the_run(self):
        def cs8(v):  # nearest multiple of 256, halves away from zero, clipped at 127
            q = (v + 128) >> 8 if v >= 0 else -((-v + 128) >> 8)
            return min(q, 127)
        cases = [  # format, --raw or --sigmf, SigMF datatype, array type, expected sample
            ("cs16", "--raw", "ci16_le", "h", lambda v: v),
            ("cf32", "--sigmf", "cf32_le", "f", lambda v: v / 32768.0),
            ("cu8", "--raw", "cu8", "B", lambda v: cs8(v) + 128),
            ("cs8", "--sigmf", "ci8", "b", cs8),
        ]
        for fmt, option, datatype, typecode, expected in cases:
            with self.subTest(format=fmt):
                wav_path = self.path(f"{fmt}.wav")
                base = self.path(f"rec_{fmt}")
                data_path = base + (".sigmf-data" if option == "--sigmf" else f".{fmt}")
                before = datetime.now(timezone.utc).replace(microsecond=0)
                # A loud tone clips in the 8-bit formats.
                result = self.host("--emulate", "--rate", "10", "--lo", "433.92M", "--gain",
                                   "20", "--bias", "on", "--tone", "1M,0", "-d", "0.4",
                                   "--no-settings", "-o", wav_path, "--format", fmt, option,
                                   base if option == "--sigmf" else data_path)
                self.assertEqual(0, result.returncode, result.stderr)
                samples = self.wav_samples(wav_path)
                with open(data_path, "rb") as f:
                    recorded = array.array(typecode, f.read())
                self.assertEqual(len(samples), len(recorded))
                for i in range(0, len(samples), 997):
                    self.assertAlmostEqual(expected(samples[i]), recorded[i], places=6)
                clipped = re.search(r"clipped: +(\d+) of (\d+) values", result.stdout)
                if fmt in ("cu8", "cs8"):
                    self.assertEqual(sum(1 for v in samples if v >= 32640),
                                     int(clipped.group(1)))
                    self.assertEqual(len(samples), int(clipped.group(2)))
                else:
                    self.assertIsNone(clipped)

                with open(base + ".sigmf-meta") as f:
                    meta = json.load(f)
                glob = meta["global"]
                self.assertEqual(datatype, glob["core:datatype"])
                self.assertEqual(10e6, glob["core:sample_rate"])
                self.assertEqual(os.path.basename(data_path) if option == "--raw" else None,
                                 glob.get("core:dataset"))
                for text in ("Kelvra One", "serial", "gain step 20 (13.5 dB)", "bias tee on"):
                    self.assertIn(text, glob["core:hw"])
                self.assertRegex(glob["core:recorder"], r"^kelvra-host \d+\.\d+\.\d+$")
                capture = meta["captures"][0]
                self.assertEqual(0, capture["core:sample_start"])
                self.assertEqual(433920000, capture["core:frequency"])
                started = datetime.strptime(capture["core:datetime"], "%Y-%m-%dT%H:%M:%SZ")
                started = started.replace(tzinfo=timezone.utc)
                self.assertLessEqual(before, started)
                self.assertLess((started - before).total_seconds(), 60)

    def test_pipe_carries_exactly_n_samples_and_ends_cleanly_when_its_reader_goes(self):
        wav_path = self.path("n.wav")
        result = subprocess.run(
            [ARGS.tool, "--plugin", ARGS.plugin, "--emulate", "-n", "100003", "-o", "-",
             "--raw", "-", "--no-settings", "--sigmf", self.path("n")],
            capture_output=True, timeout=120, env=self.env, cwd=self.dir)
        stderr = result.stderr.decode()
        self.assertEqual(0, result.returncode, stderr)
        self.assertEqual(100003 * 4, len(result.stdout))
        self.assertEqual(100003 * 4, os.path.getsize(self.path("n.sigmf-data")))
        with open(self.path("n.sigmf-data"), "rb") as f:
            self.assertEqual(result.stdout, f.read())
        self.assertIn("samples:       100003 of the 100003 asked for", stderr)
        self.assertIn("wrote:         standard output", stderr)
        # A pipe writes no picture or WAV unless asked for.
        self.assertEqual(["n.sigmf-data", "n.sigmf-meta"],
                         sorted(n for n in os.listdir(self.dir) if not os.path.isdir(self.path(n))))
        # -n ends a WAV at the sample too, not at a block.
        result = self.host("--emulate", "-n", "70000", "-o", wav_path, "--no-settings")
        self.assertEqual(0, result.returncode, result.stderr)
        with wave.open(wav_path, "rb") as w:
            self.assertEqual(70000, w.getnframes())

        cases = [  # extra arguments, exit code, pattern of the one line on stderr
            ([], 0, r"standard output was closed by its reader after \d+ samples; stopped$"),
            (["-n", "500000000"], 5, r"closed by its reader after \d+ samples of the 500000000"),
        ]
        for extra, code, pattern in cases:
            with self.subTest(extra=extra):
                log = self.path("Desktop/ExtIO_Kelvra.log")
                if os.path.exists(log):
                    os.unlink(log)
                process = subprocess.Popen(
                    [ARGS.tool, "--plugin", ARGS.plugin, "--emulate", "--log", "-d", "0",
                     "-o", "-", "--no-settings"] + extra,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env, cwd=self.dir)
                self.assertEqual(4 * BLOCK, len(process.stdout.read(4 * BLOCK)))
                process.stdout.close()
                err = process.stderr.read().decode()
                process.stderr.close()
                self.assertEqual(code, process.wait(timeout=60), err)
                lines = [line for line in err.splitlines() if line.startswith("kelvra-host: ")
                         and not re.match(r"kelvra-host: (emulated|received)", line)]
                self.assertEqual(1, len(lines), err)
                self.assertRegex(lines[0], pattern)
                with open(log) as f:
                    text = f.read()
                self.assertLess(text.find("StopHW()"), text.find("CloseHW()"), text)
                self.assertNotEqual(-1, text.find("StopHW()"), text)

    def test_a_full_disk_leaves_a_consistent_wav_no_empty_files_and_one_line_per_file(self):
        cases = [  # file size limit in bytes, files that cannot be written
            (3 << 20, ["full.wav"]),
            (20000, ["full.wav", "full.png", "full-spectrum.csv"]),
        ]
        for limit, failing in cases:
            with self.subTest(limit=limit):
                for name in os.listdir(self.dir):
                    if name.startswith("full"):
                        os.unlink(self.path(name))
                wav_path = self.path("full.wav")

                def limit_file_size():
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                result = subprocess.run(
                    [ARGS.tool, "--plugin", ARGS.plugin, "-q", "--emulate", "--rate", "10", "-d",
                     "3", "--no-settings", "-o", wav_path],
                    capture_output=True, text=True, timeout=120, env=self.env,
                    preexec_fn=limit_file_size)
                self.assertEqual(5, result.returncode, result.stderr)
                lines = [line for line in result.stderr.splitlines() if line.strip()]
                self.assertEqual(len(failing), len(lines), result.stderr)
                for name, line in zip(failing, lines):
                    self.assertRegex(line, rf"^kelvra-host: cannot write .*{name}: File too large")
                with wave.open(wav_path, "rb") as w:
                    frames = w.getnframes()
                    self.assertEqual(frames * 4, len(w.readframes(frames)))
                self.assertGreater(frames, 0)
                self.assertEqual(80 + frames * 4, os.path.getsize(wav_path))
                self.assertIn(f"cut short: {frames} samples", result.stdout)
                # What is named as written exists and holds something; what failed is gone.
                named = re.findall(r"^ +(?:wrote: +)?(\S+)  \(", result.stdout, re.M)
                self.assertIn(wav_path, named)
                for path in named:
                    self.assertGreater(os.path.getsize(path), 0, path)
                for name in failing[1:]:
                    self.assertFalse(os.path.exists(self.path(name)), name)
                    self.assertNotIn(self.path(name), named)

    def test_discovery_and_names_in_the_summary(self):
        probe = self.host("--emulate", "--probe")
        self.assertEqual(0, probe.returncode, probe.stderr)
        for text in ("0 = 2500000 samples/s, 1 = 10000000 samples/s", "27, from -57.7 to 33.7 dB",
                     "26   33.7 dB", "LO 24000000 to 4294967295 Hz",
                     "0 off, 1 on, 2 off in range, 3 on in range"):
            self.assertIn(text, probe.stdout)
        # A probe is a host that stores settings: the plug-in raises no box about it.
        self.assertNotIn("not fully supported", probe.stderr)
        self.assertEqual([], [n for n in os.listdir(self.dir) if n.endswith((".wav", ".png"))])
        version = self.host("--version")
        self.assertEqual(0, version.returncode)
        self.assertRegex(version.stdout, r"^kelvra-host \d+\.\d+\.\d+\n$")
        usage = self.host("--help")
        self.assertIn("24 MHz to 4294967295 Hz", usage.stdout)

        # Without -o the WAV is named after the time and the LO; --clamp lets the plug-in
        # clamp an LO above the range.
        result = subprocess.run(
            [ARGS.tool, "--plugin", ARGS.plugin, "-q", "--emulate", "-d", "0.3", "--lo", "5G",
             "--clamp", "--no-settings"],
            capture_output=True, text=True, timeout=120, env=self.env, cwd=self.dir)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn("the plug-in tuned 4294967295 Hz", result.stdout)
        self.assertRegex(result.stdout, r"notifications: .*125 gain changed x1")
        names = [n for n in os.listdir(self.dir) if n.endswith(".wav")]
        self.assertEqual(1, len(names), names)
        self.assertRegex(names[0], r"^kelvra_\d{8}_\d{6}Z_5000000000Hz\.wav$")

    def test_list_and_device_choose_among_receivers_and_name_the_serial(self):
        cases = [  # emulated serials (None: no --emulate), lines expected from --list
            (None, [r"kelvra-host: no receiver attached \(USB 1d50:60a1\)"]),
            ([], ["kelvra-host: 1 emulated receiver", r"  serial KV000001 +bus \d+, address \d+"]),
            (["A7", "B8"], ["kelvra-host: 2 emulated receivers", r"  serial A7 +bus \d+, address \d+",
                            r"  serial B8 +bus \d+, address \d+"]),
        ]
        for serials, expected in cases:
            with self.subTest(serials=serials):
                if serials is None and receiver_attached():
                    continue
                args = [] if serials is None else ["--emulate"]
                if serials:
                    args += ["--emulate-serials", ",".join(serials)]
                result = self.host(*args, "--list")
                self.assertEqual(0, result.returncode, result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(len(expected), len(lines), result.stdout)
                for pattern, line in zip(expected, lines):
                    self.assertRegex(line, "^" + pattern + "$")

        # The emulator says which receiver the plug-in claimed; the serial it reports must be
        # that receiver's, in the summary and in core:hw, with or without --device.
        cases = [  # --device, serial, emulated receiver claimed
            ("B8", "B8", 2),
            ("A7", "A7", 1),
            (None, "A7", 1),
        ]
        for device, serial, claimed in cases:
            with self.subTest(device=device):
                base = self.path(f"dev_{device}")
                args = ["--emulate", "--emulate-serials", "A7,B8", "-d", "0.3", "--no-settings",
                        "--no-wav", "--png", base + ".png", "--sigmf", base]
                if device:
                    args += ["--device", device]
                result = self.host(*args)
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertRegex(result.stdout, rf"receiver: +serial {serial}, bus \d+, "
                                 rf"address \d+ \(emulated receiver {claimed} of 2\)")
                self.assertRegex(result.stdout, r"blocks: +[1-9]\d* received")
                with open(base + ".sigmf-meta") as f:
                    hw = json.load(f)["global"]["core:hw"]
                self.assertIn(f"serial {serial},", hw)

    def test_a_tone_given_to_scripts_run_replaces_its_demo_tone(self):
        if receiver_attached():
            self.skipTest("a receiver is plugged in: scripts/run would use it")
        env = dict(self.env, KELVRA_BUILD_DIR=ARGS.build_dir)
        result = subprocess.run(
            ["bash", ARGS.run_script, "-q", "--tone", "100k,-30", "-d", "0.3", "--no-settings",
             "-o", self.path("run.wav")],
            capture_output=True, text=True, timeout=600, env=env)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn("source: tone +100000 Hz at -30.0 dBFS, noise", result.stdout)

    def test_settings_save_follows_a_link_and_refuses_other_files(self):
        target = self.path("kept.ini")
        link = self.path("linked.ini")
        os.symlink(target, link)
        result = self.host("--emulate", "-d", "0.2", "--settings", link, "-o", self.path("l.wav"))
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertTrue(os.path.islink(link))
        with open(target) as f:
            self.assertIn("0=Kelvra_4.x", f.read())
        fifo = self.path("fifo.ini")
        os.mkfifo(fifo)
        result = self.host("--emulate", "-d", "0.2", "--settings", fifo, "-o", self.path("f.wav"))
        self.assertEqual(5, result.returncode, result.stderr)
        self.assertRegex(result.stderr.strip(), r"^kelvra-host: settings file .*fifo\.ini is not "
                                                r"a regular file$")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertFalse(os.path.exists(fifo + ".tmp"))
        self.assertFalse(os.path.exists(self.path("f.wav")))


    def stored_settings(self, path):
        with open(path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if re.match(r"^\d+=", line))

    def test_each_run_starts_from_the_defaults_unless_a_settings_file_is_named(self):
        for flag in ([], ["--no-settings"]):
            with self.subTest(flag=flag):
                shutil.rmtree(os.path.join(self.dir, "config"), ignore_errors=True)
                first = self.host("--emulate", "--rate", "10", "--gain", "20", "--bias", "on",
                                  "-d", "0.3", "-o", self.path("a.wav"), *flag)
                self.assertEqual(0, first.returncode, first.stderr)
                self.assertIn("10000000 samples/s (rate index 1), gain step 20 (13.5 dB), bias "
                              "tee on", first.stdout)
                second = self.host("--emulate", "--log", "--gain", "5", "-d", "0.3", "-o",
                                   self.path("b.wav"), *flag)
                self.assertEqual(0, second.returncode, second.stderr)
                self.assertIn("2500000 samples/s (rate index 0), gain step 5 (", second.stdout)
                self.assertIn(", bias tee off\n", second.stdout)
                # No file anywhere holds the settings of a run that named none.
                self.assertFalse(os.path.exists(os.path.join(self.dir, "config")))
                self.assertNotIn("settings", second.stdout)
                # The plug-in still gets a whole set before OpenHW, with this run's gain in it.
                log_path = os.path.join(self.dir, "Desktop", "ExtIO_Kelvra.log")
                with open(log_path) as f:
                    log = f.read()
                os.unlink(log_path)
                opened = log.find("OpenHW()")
                self.assertGreater(opened, 0, log)
                for index, value in ((3, "5"), (6, "0"), (8, "0"), (10, "2147000"), (15, "")):
                    line = f"Called ExtIoSetSetting( idx = {index}, '{value}' )"
                    self.assertTrue(0 <= log.find(line) < opened, line + "\n" + log)

    def test_a_file_that_is_no_settings_file_is_refused_one_not_writable_is_not_stored(self):
        huge = self.path("huge.ini")
        with open(huge, "w") as f:
            f.write("x\n" * 2500000)
        binary = self.path("binary.ini")
        with open(binary, "wb") as f:
            f.write(b"0=Kelvra_4.x\n\x00\x01\x02\xff" * 100)
        prose = self.path("notes.txt")
        with open(prose, "w") as f:
            f.write("shopping list\n- bread\n- coffee\n")
        not_a_folder = self.path("plain")
        with open(not_a_folder, "w") as f:
            f.write("a file, not a folder\n")
        cases = [  # settings file, exit code, pattern of the one line on stderr
            (huge, 5, r"settings file .*huge\.ini is larger than 128 KiB: not a settings file$"),
            (binary, 5, r"settings file .*binary\.ini holds binary data: not a settings file$"),
            (prose, 5, r"settings file .*notes\.txt holds no index=value line: not a settings "
                       r"file$"),
            (self.path("no/dir/s.ini"), 0, r"settings file .*no/dir/s\.ini cannot be written "
                                           r"\(No such file or directory\): this run's settings "
                                           r"will not be stored$"),
            (not_a_folder + "/s.ini", 0, r"settings file .*plain/s\.ini cannot be written \(Not "
                                         r"a directory\)"),
        ]
        for settings, code, pattern in cases:
            with self.subTest(settings=settings):
                before = None
                if os.path.exists(settings):
                    with open(settings, "rb") as f:
                        before = f.read()
                wav = self.path("r.wav")
                result = self.host("--emulate", "-d", "0.3", "--settings", settings, "-o", wav)
                self.assertEqual(code, result.returncode, result.stderr[:2000])
                lines = result.stderr.splitlines()
                self.assertEqual(1, len(lines), result.stderr[:2000])
                self.assertRegex(lines[0], r"^kelvra-host: " + pattern)
                self.assertLess(len(lines[0]), 200)
                if before is not None:
                    with open(settings, "rb") as f:
                        self.assertEqual(before, f.read())
                if code == 0:
                    self.check_wav(wav, 2500000)
                    self.assertNotIn("plug-in settings", result.stdout)
                    os.unlink(wav)
                else:
                    self.assertFalse(os.path.exists(wav))

    def test_a_settings_file_in_a_read_only_folder_is_read_and_the_recording_goes_on(self):
        folder = self.path("locked")
        os.mkdir(folder)
        settings = os.path.join(folder, "s.ini")
        first = self.host("--emulate", "-d", "0.3", "--rate", "10", "--settings", settings, "-o",
                          self.path("a.wav"))
        self.assertEqual(0, first.returncode, first.stderr)
        with open(settings, "rb") as f:
            before = f.read()
        wav = self.path("b.wav")
        command = [ARGS.tool, "--plugin", ARGS.plugin, "-q", "--emulate", "-d", "0.3", "--gain",
                   "3", "--settings", settings, "-o", wav]
        if os.geteuid() == 0:
            # Folder permissions do not bind root: a read-only bind mount in a namespace does.
            if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
                self.skipTest("running as root without mount namespaces")
            command = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$0" && '
                       'mount -o remount,bind,ro "$0" "$0" && exec "$@"', folder] + command
        else:
            os.chmod(folder, 0o555)
        try:
            result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                    env=self.env)
        finally:
            os.chmod(folder, 0o755)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertRegex(result.stderr, r"^kelvra-host: settings file .*locked/s\.ini cannot be "
                                        r"written \((Read-only file system|Permission denied)\): "
                                        r"this run's settings will not be stored\n$")
        # What the file holds was restored; the gain asked for applies on top.
        self.assertIn("10000000 samples/s (rate index 1), gain step 3", result.stdout)
        self.check_wav(wav, 10000000)
        with open(settings, "rb") as f:
            self.assertEqual(before, f.read())
        self.assertEqual(["s.ini", "s.ini.lock"], sorted(os.listdir(folder)))

    def test_runs_saving_one_settings_file_at_once_keep_what_each_changed(self):
        folder = self.path("shared")
        os.mkdir(folder)
        settings = os.path.join(folder, "s.ini")
        first = self.host("--emulate", "-d", "0.2", "--settings", settings, "-o",
                          self.path("first.wav"))
        self.assertEqual(0, first.returncode, first.stderr)
        for pair in range(4):
            gain = str(4 + pair)
            rate_option, rate_idx = ("10", "1") if pair % 2 == 0 else ("2.5", "0")
            runs = [[ARGS.tool, "--plugin", ARGS.plugin, "-q", "--emulate", "-d", "0.5",
                     "--settings", settings, "--no-wav"] + option for option in
                    (["--gain", gain, "--png", self.path(f"g{pair}.png")],
                     ["--rate", rate_option, "--png", self.path(f"r{pair}.png")])]
            processes = [subprocess.Popen(run, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          text=True, env=self.env) for run in runs]
            for process in processes:
                out, err = process.communicate(timeout=120)
                self.assertEqual(0, process.returncode, err)
                self.assertIn("(plug-in settings)", out)
            stored = self.stored_settings(settings)
            self.assertEqual((gain, rate_idx), (stored["3"], stored["6"]), f"pair {pair}")
        # The lock file stays beside the settings; no temporary is left.
        self.assertEqual(["s.ini", "s.ini.lock"], sorted(os.listdir(folder)))

    def scripted(self, script, *args, timeout=60, **kwargs):
        """kelvra-host on the plug-in whose failures and stream the script chooses."""
        env = dict(self.env, KELVRA_SCRIPTED_PLUGIN=script)
        options = dict(capture_output=True, timeout=timeout, env=env, cwd=self.dir)
        options.update(kwargs)
        if "stdout" in kwargs:
            del options["capture_output"]
            options["stderr"] = subprocess.PIPE
        return subprocess.run([ARGS.tool, "--plugin", ARGS.scripted_plugin, "-q", "--no-settings"]
                              + list(args), **options)

    def listing(self):
        return sorted(os.listdir(self.dir))

    def test_outputs_that_are_not_regular_files_are_refused_untouched(self):
        kinds = ["fifo", "folder", "link to fifo"]
        if os.geteuid() == 0:
            kinds.append("device")  # as /dev/null is: a run once removed that
        options = [  # option, its value, the path that is the odd one
            ("-o", "x", "x"),
            ("--raw", "x", "x"),
            ("--raw", "r.cs16", "r.sigmf-meta"),
            ("--sigmf", "s", "s.sigmf-data"),
            ("--sigmf", "s", "s.sigmf-meta"),
            ("--png", "x", "x"),
            ("--csv", "x", "x"),
        ]
        for kind in kinds:
            for option, value, odd in options:
                with self.subTest(kind=kind, option=option, odd=odd):
                    for name in self.listing():
                        path = self.path(name)
                        os.rmdir(path) if os.path.isdir(path) and not os.path.islink(path) \
                            else os.unlink(path)
                    path = self.path(odd)
                    if kind == "fifo":
                        os.mkfifo(path)
                    elif kind == "folder":
                        os.mkdir(path)
                    elif kind == "link to fifo":
                        os.mkfifo(self.path("fifo"))
                        os.symlink(self.path("fifo"), path)
                    else:
                        os.mknod(path, stat.S_IFCHR | 0o644, os.makedev(1, 3))
                    before = os.lstat(path)
                    listed = self.listing()
                    # A FIFO without a reader must not hold the run in open().
                    result = self.scripted("", "-d", "0.3", option, self.path(value),
                                           "-o", self.path("a.wav") if option != "-o" else
                                           self.path(value), text=True, timeout=30)
                    self.assertEqual(5, result.returncode, result.stderr)
                    self.assertEqual([f"kelvra-host: cannot write {path}: not a regular file "
                                      f"(outputs are files; \"-\" is standard output)"],
                                     result.stderr.splitlines())
                    after = os.lstat(path)
                    self.assertEqual((before.st_mode, before.st_ino, before.st_rdev),
                                     (after.st_mode, after.st_ino, after.st_rdev))
                    self.assertEqual(listed, self.listing())

    def test_a_run_that_fails_before_streaming_leaves_every_output_as_it_was(self):
        not_a_library = self.path("notes.so")
        with open(not_a_library, "w") as f:
            f.write("not a shared library\n")
        failures = [  # script, extra arguments, exit code, pattern of the line
            ("", ["--plugin", not_a_library], 3, r"notes\.so cannot be loaded"),
            ("fail=init", [], 3, r"InitHW failed"),
            ("", ["--gain", "5"], 2, r"gain step 5 out of range"),
            ("fail=open", [], 4, r"receiver not opened"),
            ("fail=start", [], 4, r"StartHW64 refused to stream"),
        ]
        outputs = ["-o", "a.wav", "--raw", "b.cs16", "--sigmf", "c", "--png", "d.png", "--csv",
                   "e.csv"]
        files = ["a.wav", "b.cs16", "b.sigmf-meta", "c.sigmf-data", "c.sigmf-meta", "d.png",
                 "e.csv"]
        for script, extra, code, pattern in failures:
            for existing in (True, False):
                with self.subTest(script=script, extra=extra, existing=existing):
                    for name in files:
                        if os.path.exists(self.path(name)):
                            os.unlink(self.path(name))
                        if existing:
                            with open(self.path(name), "w") as f:
                                f.write(f"an earlier {name}\n")
                    listed = self.listing()
                    result = self.scripted(script, "-d", "0.3", *outputs, *extra, text=True)
                    self.assertEqual(code, result.returncode, result.stderr)
                    self.assertEqual(1, len(result.stderr.splitlines()), result.stderr)
                    self.assertRegex(result.stderr, pattern)
                    self.assertEqual(listed, self.listing())
                    for name in files if existing else []:
                        with open(self.path(name)) as f:
                            self.assertEqual(f"an earlier {name}\n", f.read(), name)

    def test_a_stall_is_a_gap_and_a_stream_that_stopped_fails(self):
        cases = [  # script, arguments, exit code, least gaps, pattern of the failure line or None
            ("pause=8:600", ["-d", "2"], 0, 1, None),
            ("blocks=10", ["-d", "2"], 6, 1,
             r"^kelvra-host: the stream stopped: the last block came \d+\.\d\d s after the "
             r"start, \d+\.\d\d s before the end$"),
            ("blocks=0", ["-d", "1"], 6, 1,
             r"^kelvra-host: the stream stopped: no samples arrived in 1\.\d\d s$"),
            # -n with no duration: waiting for a stream that stopped must end.
            ("blocks=5", ["-n", "100000000"], 6, 1, r"the stream stopped: the last block came"),
        ]
        for script, args, code, gaps, pattern in cases:
            with self.subTest(script=script, args=args):
                result = self.scripted(script, "-o", self.path("stall.wav"), *args, text=True)
                self.assertEqual(code, result.returncode, result.stdout + result.stderr)
                # A loaded machine may add pauses of its own.
                counted = int(re.search(r"gaps: +(\d+) \(", result.stdout).group(1))
                self.assertGreaterEqual(counted, gaps, result.stdout)
                lines = result.stderr.splitlines()
                if pattern is None:
                    self.assertEqual([], lines)
                    longest = float(re.search(r"longest ([\d.]+) ms", result.stdout).group(1))
                    self.assertGreater(longest, 550)
                else:
                    self.assertEqual(1, len(lines), result.stderr)
                    self.assertRegex(lines[0], pattern)
                # What the stream brought is kept: the run had begun.
                with wave.open(self.path("stall.wav"), "rb") as w:
                    frames = w.getnframes()
                received = int(re.search(r"blocks: +(\d+) received", result.stdout).group(1))
                self.assertEqual(received * BLOCK, frames)

    def test_standard_output_and_a_raw_file_take_the_same_samples(self):
        for order in (["-o", "-", "--raw", "r.cs16"], ["--raw", "r.cs16", "-o", "-"]):
            with self.subTest(order=order):
                result = self.scripted("", "-n", "100003", *order)
                stderr = result.stderr.decode()
                self.assertEqual(0, result.returncode, stderr)
                self.assertEqual(100003 * 4, len(result.stdout))
                with open(self.path("r.cs16"), "rb") as f:
                    self.assertEqual(result.stdout, f.read())
                self.assertIn("standard output  (raw cs16, 100003 samples)", stderr)
                self.assertIn("r.cs16  (raw interleaved cs16 I/Q, 100003 samples)", stderr)
                with open(self.path("r.sigmf-meta")) as f:
                    self.assertEqual("r.cs16", json.load(f)["global"]["core:dataset"])

    def test_wrote_lists_only_whole_outputs_with_what_they_hold(self):
        with open("/dev/full", "wb") as full:
            result = self.scripted("", "-d", "0.5", "-o", "-", stdout=full)
        stderr = result.stderr.decode()
        self.assertEqual(5, result.returncode, stderr)
        self.assertNotIn("wrote:", stderr)
        self.assertIn("kelvra-host: cannot write standard output: No space left on device", stderr)

        limit = 300000  # bytes a file may hold

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        with open(self.path("piped.cs16"), "wb") as piped:
            result = self.scripted("", "-d", "0.5", "-o", "-", stdout=piped,
                                   preexec_fn=limit_file_size)
        self.assertEqual(5, result.returncode, result.stderr)
        self.assertNotIn("standard output  (", result.stderr.decode())

        # An earlier cf32 pair must not stay beside data that a full disk cut short.
        earlier = self.scripted("", "-n", "70000", "--format", "cf32", "--sigmf", "s", "--raw",
                                "r.cf32", "-o", "a.wav")
        self.assertEqual(0, earlier.returncode, earlier.stderr)
        result = self.scripted("", "-d", "0.5", "--sigmf", "s", "--raw", "r.cf32", "--no-wav",
                               text=True, preexec_fn=limit_file_size)
        self.assertEqual(5, result.returncode, result.stderr)
        for data, meta, line in (("r.cf32", "r.sigmf-meta", "raw interleaved cs16 I/Q"),
                                 ("s.sigmf-data", "s.sigmf-meta", "SigMF cs16")):
            size = os.path.getsize(self.path(data))
            self.assertEqual(0, size % 4, data)
            self.assertGreater(size, 0, data)
            self.assertIn(f"{data}  ({line}, cut short: {size // 4} samples)", result.stdout)
            self.assertIn(f"{meta}  (SigMF description)", result.stdout)
            with open(self.path(meta)) as f:
                self.assertEqual("ci16_le", json.load(f)["global"]["core:datatype"], meta)
        self.assertEqual([], [n for n in self.listing() if n.endswith(".tmp")])

    def test_small_consistencies(self):
        # The help names the emulator's own default tone, which a run without --tone shows; the
        # complex spectrum has a real tone 6 dB lower, and the summary says why.
        usage = self.host("--help")
        default = re.search(r"Without --tone: one tone 250 kHz above the LO at (-?\d+) dBFS",
                            re.sub(r"\s+", " ", usage.stdout))
        self.assertIsNotNone(default, usage.stdout)
        result = self.host("--emulate", "-d", "0.3", "--no-settings", "-o", self.path("t.wav"))
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn(f"source: tone +250000 Hz at {float(default.group(1)):.1f} dBFS",
                      result.stdout)
        # 625 kHz is a whole bin of a 4096-point transform at 2.5 MSPS: no scalloping.
        result = self.host("--emulate", "-d", "0.3", "--no-settings", "--tone", "625k,-20",
                           "-o", self.path("t.wav"))
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertRegex(result.stdout, r"source: tone \+625000 Hz at -20\.0 dBFS.*6 dB lower")
        strongest = float(re.search(r"strongest: .*, (-?[\d.]+) dBFS", result.stdout).group(1))
        self.assertAlmostEqual(-26.0, strongest, delta=0.5)
        for name in self.listing():
            os.unlink(self.path(name))

        # Less than one transform: no empty picture or CSV, and the summary says why.
        result = self.scripted("", "-n", "1000", "-o", "n.wav", text=True)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn("not written:   n.png, n-spectrum.csv: 1000 samples are less than one "
                      "4096-point transform", result.stdout)
        self.assertEqual(["n.wav"], self.listing())

        # Without a WAV the picture and the numbers take its default name: time and LO.
        result = self.scripted("", "-d", "0.3", "--no-wav", text=True)
        self.assertEqual(0, result.returncode, result.stderr)
        names = [n for n in self.listing() if n != "n.wav"]
        self.assertEqual(2, len(names), names)
        self.assertRegex(names[0], r"^kelvra_\d{8}_\d{6}Z_100000000Hz-spectrum\.csv$")
        self.assertEqual(names[0].replace("-spectrum.csv", ".png"), names[1])

    def test_readme_lists_exactly_the_options_of_the_help(self):
        names = re.compile(r"(?<![\w-])--?[A-Za-z][\w-]*")
        usage = self.host("--help")
        self.assertEqual(0, usage.returncode, usage.stderr)
        # An option's line starts with its names in the first column; its text follows.
        shown = [name for line in usage.stdout.splitlines()
                 for column in re.findall(r"^  (-\S.*?)(?:  |$)", line)
                 for name in names.findall(column)]
        self.assertIn("--lo", shown)
        with open(ARGS.readme) as f:
            readme = f.read()
        table = readme[readme.index("| Option | Meaning |"):]
        listed = []
        for line in table.splitlines()[2:]:
            if not line.startswith("|"):
                break
            first = re.split(r"(?<!\\)\|", line)[1]
            listed += [name for code in re.findall(r"`([^`]*)`", first)
                       for name in names.findall(code)]
        self.assertEqual(sorted(shown), sorted(listed),
                         f"only in --help: {sorted(set(shown) - set(listed))}, "
                         f"only in README.md: {sorted(set(listed) - set(shown))}")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--fake-plugin", required=True)
    parser.add_argument("--scripted-plugin", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--run-script", required=True)
    parser.add_argument("--readme", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
