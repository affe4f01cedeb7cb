#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Installs the build into a temporary prefix and builds a C program against the installed
receiver library, static and shared, through pkg-config and through its CMake package. Also checks
that the plug-in, the tool and the udev rule land where the README says."""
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


def uses_shared_library(program, library):
    """True when the dynamic loader resolves program's libkelvra.so.0 to library."""
    for line in run(["ldd", program]).splitlines():
        parts = line.split()
        if parts and parts[0] == "libkelvra.so.0":
            return len(parts) >= 3 and os.path.realpath(parts[2]) == library
    return False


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
            f"{libdir}/libkelvra.so.0",
            f"{libdir}/libkelvra.so",
            "include/kelvra/kelvra.h",
            "include/kelvra/kelvra_sample_types.h",
            f"{libdir}/pkgconfig/kelvra_receiver.pc",
            f"{libdir}/pkgconfig/kelvra.pc",
            f"{libdir}/cmake/kelvra_receiver/kelvra_receiverConfig.cmake",
            "lib/udev/rules.d/60-kelvra.rules",
        ]
        missing = [p for p in expected if not os.path.exists(os.path.join(prefix, p))]
        if missing:
            sys.exit(f"FAILED: not installed: {missing}")
        # The plug-in's platform layer is the plug-in's own.
        if os.path.exists(os.path.join(prefix, libdir, "libkelvra_platform.a")):
            sys.exit("FAILED: libkelvra_platform.a installed")
        with open(os.path.join(prefix, "lib/udev/rules.d/60-kelvra.rules")) as rule:
            text = rule.read()
        for needed in ('ATTR{idVendor}=="1d50"', 'ATTR{idProduct}=="60a1"', 'TAG+="uaccess"'):
            if needed not in text:
                sys.exit(f"FAILED: udev rule lacks {needed}")

        shared_lib = os.path.realpath(os.path.join(prefix, libdir, "libkelvra.so.0"))
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, libdir, "pkgconfig"))
        programs = []
        for package in ("kelvra_receiver", "kelvra"):
            flags = run(["pkg-config", "--cflags", "--libs", package], env=env).split()
            program = os.path.join(tmp, f"consumer_pc_{package}")
            run(["cc", "-Wall", "-Werror", "-o", program,
                 os.path.join(args.consumer, "consumer.c")] + flags
                + [f"-Wl,-rpath,{os.path.join(prefix, libdir)}"])
            programs.append((program, package == "kelvra"))

        build = os.path.join(tmp, "consumer_build")
        run(["cmake", "-S", args.consumer, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}"])
        run(["cmake", "--build", build])
        programs += [(os.path.join(build, "consumer_cmake"), False),
                     (os.path.join(build, "consumer_cmake_shared"), True)]
        for program, shared in programs:
            uses = uses_shared_library(program, shared_lib)
            if uses != shared:
                sys.exit(f"FAILED: {os.path.basename(program)} "
                         f"{'does not load' if shared else 'loads'} {shared_lib}")
            print(run([program]), end="")
        # SoapySDR finds the installed module under SOAPY_SDR_ROOT=prefix, in its multiarch folder.
        if os.path.exists(os.path.join(args.build, "soapy/modules/libkelvraSupport.so")):
            soapy_env = {k: v for k, v in os.environ.items() if not k.startswith("SOAPY_SDR_")}
            soapy_env["SOAPY_SDR_ROOT"] = prefix
            info = run(["SoapySDRUtil", "--info"], env=soapy_env)
            found = [line for line in info.splitlines()
                     if line.startswith("Module found:") and "libkelvraSupport.so" in line]
            if not found or prefix not in found[0]:
                sys.exit(f"FAILED: SoapySDR does not find the installed module:\n{info}")
            print(found[0])
        # The installed host finds the installed plug-in without being told where it is.
        out = run([os.path.join(prefix, "bin/kelvra-host"), "--emulate", "-q", "-d", "0.3",
                   "--no-settings", "-o", os.path.join(tmp, "installed.wav")])
        print(out.splitlines()[0])
    print("install package: ok")


if __name__ == "__main__":
    main()
