#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads one second from driver=kelvra through SoapySDR's Python bindings (no numpy: the buffer is
a ctypes array) and finds the strongest frequency. Exit 0 when it lies within two FFT bins of the
expected offset and stands at least 30 dB above the median bin; the figures go to stdout."""
import argparse
import cmath
import ctypes
import math
import sys
import time

import SoapySDR
from SoapySDR import SOAPY_SDR_CS16, SOAPY_SDR_RX

FFT_SIZE = 4096


def fft(values):
    """Iterative radix-2 FFT of a list of complex numbers whose length is a power of two."""
    n = len(values)
    out = list(values)
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j |= bit
        if i < j:
            out[i], out[j] = out[j], out[i]
    length = 2
    while length <= n:
        step = cmath.exp(-2j * math.pi / length)
        half = length // 2
        for start in range(0, n, length):
            w = 1.0
            for k in range(start, start + half):
                t = w * out[k + half]
                out[k + half] = out[k] - t
                out[k] += t
                w *= step
        length <<= 1
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=float, default=2.5e6)
    parser.add_argument("--expect", type=float, default=250e3, help="tone offset from the LO, Hz")
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()

    device = SoapySDR.Device("driver=kelvra")
    device.setSampleRate(SOAPY_SDR_RX, 0, args.rate)
    device.setFrequency(SOAPY_SDR_RX, 0, 100e6)
    stream = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16)
    wanted = int(args.rate * args.seconds)
    chunk = 65536
    buffer = (ctypes.c_int16 * (2 * chunk))()
    kept = []  # the last FFT_SIZE samples of the read, as complex numbers
    received = 0
    errors = 0
    device.activateStream(stream)
    deadline = time.monotonic() + args.timeout
    try:
        while received < wanted:
            if time.monotonic() > deadline:
                sys.exit(f"FAILED: only {received} of {wanted} samples in {args.timeout} s")
            result = device.readStream(stream, [ctypes.addressof(buffer)], chunk, timeoutUs=1000000)
            if result.ret < 0:
                errors += 1
                if errors > 10:
                    sys.exit(f"FAILED: readStream keeps failing: {result.ret}")
                continue
            received += result.ret
            if received >= wanted - FFT_SIZE:
                count = result.ret
                kept = (kept + [complex(buffer[2 * i], buffer[2 * i + 1]) for i in range(count)])
                kept = kept[-FFT_SIZE:]
    finally:
        device.deactivateStream(stream)
        device.closeStream(stream)
    if len(kept) < FFT_SIZE:
        sys.exit(f"FAILED: {len(kept)} samples kept for the FFT")

    window = [0.5 - 0.5 * math.cos(2 * math.pi * i / FFT_SIZE) for i in range(FFT_SIZE)]
    spectrum = fft([s * w for s, w in zip(kept, window)])
    power = [abs(v) ** 2 + 1e-12 for v in spectrum]
    peak = max(range(FFT_SIZE), key=power.__getitem__)
    bin_hz = args.rate / FFT_SIZE
    peak_hz = (peak if peak < FFT_SIZE // 2 else peak - FFT_SIZE) * bin_hz
    median = sorted(power)[FFT_SIZE // 2]
    above_db = 10 * math.log10(power[peak] / median)
    print(f"read {received} samples ({errors} read errors), strongest at {peak_hz / 1e3:+.1f} kHz, "
          f"{above_db:.1f} dB above the median bin")
    if abs(peak_hz - args.expect) > 2 * bin_hz or above_db < 30:
        sys.exit(f"FAILED: expected the tone at {args.expect / 1e3:+.1f} kHz")
    print("tone found")


if __name__ == "__main__":
    main()
