#!/usr/bin/env python3
"""Installs the build into a temporary prefix and builds a C program against the installed
receiver library twice: through pkg-config and through its CMake package. Also checks that the
plug-in, the tool and the udev rule land where the README says."""
import argparse
import os
import subprocess
import sys
import tempfile


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=240, **kwargs)
    if result.returncode != 0:
        sys.exit(f"FAILED: {' '.join(command)}\n{result.stdout}\n{result.stderr}")
    return result.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--consumer", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "prefix")
        run(["cmake", "--install", args.build, "--prefix", prefix])
        libdir = next(d for d in ("lib", "lib64") if os.path.isdir(os.path.join(prefix, d)))
        expected = [
            "bin/kelvra-host",
            f"{libdir}/kelvra/ExtIO_Kelvra.so",
            f"{libdir}/libkelvra_receiver.a",
            f"{libdir}/libkelvra_dsp.a",
            f"{libdir}/libkelvra_platform.a",
            "include/kelvra/kelvra.h",
            "include/kelvra/kelvra_sample_types.h",
            f"{libdir}/pkgconfig/kelvra_receiver.pc",
            f"{libdir}/cmake/kelvra_receiver/kelvra_receiverConfig.cmake",
            "lib/udev/rules.d/60-kelvra.rules",
        ]
        missing = [p for p in expected if not os.path.exists(os.path.join(prefix, p))]
        if missing:
            sys.exit(f"FAILED: not installed: {missing}")
        with open(os.path.join(prefix, "lib/udev/rules.d/60-kelvra.rules")) as rule:
            text = rule.read()
        for needed in ('ATTR{idVendor}=="1d50"', 'ATTR{idProduct}=="60a1"', 'TAG+="uaccess"'):
            if needed not in text:
                sys.exit(f"FAILED: udev rule lacks {needed}")

        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, libdir, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "kelvra_receiver"], env=env).split()
        program = os.path.join(tmp, "consumer_pc")
        run(["cc", "-Wall", "-Werror", "-o", program,
             os.path.join(args.consumer, "consumer.c")] + flags)
        print(run([program]), end="")

        build = os.path.join(tmp, "consumer_build")
        run(["cmake", "-S", args.consumer, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}"])
        run(["cmake", "--build", build])
        print(run([os.path.join(build, "consumer_cmake")]), end="")
        # The installed host finds the installed plug-in without being told where it is.
        out = run([os.path.join(prefix, "bin/kelvra-host"), "--emulate", "-q", "-d", "0.3",
                   "--no-settings", "-o", os.path.join(tmp, "installed.wav")])
        print(out.splitlines()[0])
    print("install package: ok")


if __name__ == "__main__":
    main()
