# SPDX-License-Identifier: MIT
"""SoapySDR programs nobody here wrote, run against emulated receivers through kelvra-emulate and
the real libusb: SoapySDRUtil, a GNU Radio flowgraph with its Soapy source, and SoapyRemote over
loopback. SoapySDR sees only the module folders the test names, never those of the machine."""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import numpy

ARGS = None
TONE_HZ = 300000.0
SERIALS = ["KVCLI001", "KVCLI002"]
REMOTE_MODULE = "/usr/lib/x86_64-linux-gnu/SoapySDR/modules0.8/libremoteSupport.so"


def soapy_env(module_dirs):
    env = dict(os.environ)
    env["SOAPY_SDR_ROOT"] = tempfile.gettempdir() + "/kelvra-no-soapy-root"
    env["SOAPY_SDR_PLUGIN_PATH"] = ":".join(module_dirs)
    env.pop("LD_PRELOAD", None)
    return env


def emulated(program, extra=(), **kwargs):
    command = [ARGS.emulate, "--tone", f"{TONE_HZ:.0f},-10"]
    command += list(extra) + ["--"] + program
    return command


def run(command, timeout=60, env=None):
    return subprocess.run(command, env=env or soapy_env([ARGS.modules]), capture_output=True,
                          text=True, timeout=timeout)


def tone_offset(samples, rate):
    spectrum = numpy.abs(numpy.fft.fftshift(numpy.fft.fft(samples[:65536])))
    freqs = numpy.fft.fftshift(numpy.fft.fftfreq(65536, 1.0 / rate))
    return float(freqs[int(numpy.argmax(spectrum))])


class SoapyUtil(unittest.TestCase):
    def test_find_lists_each_receiver_by_serial(self):
        extra = [f"--serial={s}" for s in SERIALS]
        result = run(emulated(["SoapySDRUtil", "--find=driver=kelvra"], extra))
        self.assertEqual(result.returncode, 0, result.stderr)
        for serial in SERIALS:
            self.assertIn(f"serial = {serial}", result.stdout)
            self.assertIn(f"label = Kelvra One {serial}", result.stdout)
        self.assertEqual(result.stdout.count("driver = kelvra"), 2)
        result = run(emulated(["SoapySDRUtil", f"--find=driver=kelvra,serial={SERIALS[1]}"],
                              extra))
        self.assertEqual(result.stdout.count("driver = kelvra"), 1)

    def test_probe_shows_formats_rates_gains_and_settings(self):
        result = run(emulated(["SoapySDRUtil", "--probe=driver=kelvra"]))
        self.assertEqual(result.returncode, 0, result.stderr)
        for text in ["Stream formats: CS16, CF32", "Native format: CS16", "Sample rates: 2.5, 10 MSps",
                     "LNA gain range: [-35.2, 0] dB", "MIX gain range: [-15.8, 0] dB",
                     "VGA gain range: [-6.7, 33.7] dB", "Full gain range: [-57.7, 33.7] dB",
                     "Filter bandwidths: 1.5, 9 MHz", "key=biastee", "serial=KV000001",
                     "Supports AGC: YES"]:
            self.assertIn(text, result.stdout)

    def test_rate_test_streams_at_ten_msps_without_overflow(self):
        process = subprocess.Popen(
            emulated(["SoapySDRUtil", "--args=driver=kelvra", "--rate=10e6", "--direction=RX"]),
            env=soapy_env([ARGS.modules]), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, start_new_session=True)
        output = ""
        rates = []
        deadline = time.monotonic() + 60
        try:
            # SoapySDRUtil reports the rate about once a second; two reports are a bounded run.
            while len(rates) < 2 and time.monotonic() < deadline:
                line = process.stdout.readline()
                if not line:
                    break
                output += line
                rates += [float(r) for r in re.findall(r"([0-9.]+) Msps", line)]
        finally:
            os.killpg(process.pid, signal.SIGINT)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        self.assertEqual(len(rates), 2, output)
        self.assertGreater(rates[-1], 9.5, output)
        stream_part = output.split("Starting stream loop", 1)[-1]
        self.assertNotIn("O", stream_part, "an overflow was reported")


FLOWGRAPH = r"""
import sys
from gnuradio import blocks, gr, soapy

class Record(gr.top_block):
    def __init__(self, path, rate):
        gr.top_block.__init__(self, "record", catch_exceptions=True)
        self.source = soapy.source("driver=kelvra", "fc32", 1, "", "", [""], [""])
        self.source.set_sample_rate(0, rate)
        self.source.set_frequency(0, 100e6)
        self.source.set_gain(0, 0.0)
        self.head = blocks.head(gr.sizeof_gr_complex, int(rate))
        self.sink = blocks.file_sink(gr.sizeof_gr_complex, path, False)
        self.connect(self.source, self.head, self.sink)

flowgraph = Record(sys.argv[1], 2.5e6)
flowgraph.run()
"""


class GnuRadio(unittest.TestCase):
    def test_flowgraph_records_the_tone_at_its_offset(self):
        with tempfile.TemporaryDirectory() as folder:
            script = os.path.join(folder, "record.py")
            recording = os.path.join(folder, "recording.cf32")
            with open(script, "w") as f:
                f.write(FLOWGRAPH)
            result = run(emulated(["/usr/bin/python3", script, recording]), timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            samples = numpy.fromfile(recording, dtype=numpy.complex64)
        self.assertEqual(len(samples), 2500000)
        self.assertAlmostEqual(tone_offset(samples[-65536:], 2.5e6), TONE_HZ, delta=100.0)
        self.assertGreater(numpy.mean(numpy.abs(samples[-65536:])), 0.01)


REMOTE_CLIENT = r"""
import sys
import numpy
import SoapySDR
from SoapySDR import SOAPY_SDR_RX, SOAPY_SDR_CF32

device = SoapySDR.Device("driver=remote,remote=tcp://127.0.0.1:" + sys.argv[1] +
                         ",remote:driver=kelvra")
device.setSampleRate(SOAPY_SDR_RX, 0, 2.5e6)
stream = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32)
device.activateStream(stream)
samples = numpy.zeros(2 * 65536, numpy.complex64)
got = 0
for _ in range(400):
    if got == len(samples):
        break
    result = device.readStream(stream, [samples[got:]], len(samples) - got, timeoutUs=500000)
    if result.ret > 0:
        got += result.ret
device.deactivateStream(stream)
device.closeStream(stream)
samples[:got].tofile(sys.argv[2])
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, limit_s):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class SoapyRemote(unittest.TestCase):
    def test_client_streams_the_tone_over_loopback(self):
        if os.environ.get("KELVRA_REMOTE_NETNS") != "1":
            # Server and client in a network namespace of their own with only loopback: the
            # server's discovery announcements reach nothing outside.
            command = ["unshare", "--net", "sh", "-c",
                       'ip link set lo up && KELVRA_REMOTE_NETNS=1 exec "$@"', "sh",
                       sys.executable, os.path.abspath(__file__), "--emulate", ARGS.emulate,
                       "--modules", ARGS.modules, "--no-dnssd", ARGS.no_dnssd, "SoapyRemote"]
            probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
            if probe.returncode != 0:
                self.skipTest("no network namespace can be made here")
            result = subprocess.run(command, capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("OK", result.stderr)
            return
        self.run_remote()

    def run_remote(self):
        port = free_port()
        server_env = soapy_env([ARGS.modules])
        server_env["LD_PRELOAD"] = ARGS.no_dnssd
        server = subprocess.Popen(emulated(["SoapySDRServer", f"--bind=127.0.0.1:{port}"]),
                                  env=server_env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            self.assertTrue(wait_for_port(port, 30), "the server did not listen")
            with tempfile.TemporaryDirectory() as folder:
                # The client loads the remote module only.
                modules = os.path.join(folder, "modules")
                os.mkdir(modules)
                os.symlink(REMOTE_MODULE, os.path.join(modules, "libremoteSupport.so"))
                script = os.path.join(folder, "client.py")
                recording = os.path.join(folder, "remote.cf32")
                with open(script, "w") as f:
                    f.write(REMOTE_CLIENT)
                result = run(["/usr/bin/python3", script, str(port), recording], timeout=60,
                             env=soapy_env([modules]))
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                samples = numpy.fromfile(recording, dtype=numpy.complex64)
            self.assertEqual(len(samples), 2 * 65536)
            self.assertAlmostEqual(tone_offset(samples[-65536:], 2.5e6), TONE_HZ, delta=100.0)
        finally:
            os.killpg(server.pid, signal.SIGINT)
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(server.pid, signal.SIGKILL)
                server.wait()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulate", required=True)
    parser.add_argument("--modules", required=True)
    parser.add_argument("--no-dnssd", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
