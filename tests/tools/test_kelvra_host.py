#!/usr/bin/env python3
"""kelvra-host end to end: the real plug-in streams from the emulated receiver; the files the
host writes are read back here by independent readers (Python's wave module, the PNG header,
the CSV), and its error handling is checked case by case."""
import argparse
import csv
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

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
            (["--emulate", "--settings", self.path("no/dir/s.ini")], None, 5,
             r"settings file: cannot write"),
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
        self.assertRegex(result.stderr.strip(), r"^kelvra-host: settings file: .*fifo\.ini is not "
                                                r"a regular file$")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertFalse(os.path.exists(fifo + ".tmp"))
        self.assertFalse(os.path.exists(self.path("f.wav")))



def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--fake-plugin", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
