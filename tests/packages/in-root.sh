#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs inside a clean Debian root (scripts/test-packages), with nothing of the build tree but the
# packages and the test's own files in $T: installs the packages as a user would, checks that
# every program and library of them resolves its libraries, uses each installed part, then purges
# them and checks that the root holds exactly the files it held before.
set -euo pipefail
T=/tmp/kelvra-test
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 HOME=/root
cd /
# Every install here: no recommends (libsoapysdr0.8 recommends other receivers' modules), a bounded
# wait for the lock, and apt's own network timeouts.
apt_install() {
  timeout 900 apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=120 \
    -o Acquire::http::Timeout=60 -o Acquire::Retries=3 "$@"
}
step() { echo "-- $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# What the root holds, less what apt, dpkg and ldconfig rewrite on every run (logs, caches, the
# package database's backups), the test's own folder and the bytecode python3 writes while running.
file_list() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path "$T" \
    -o -path /var/log -o -path /var/cache -o -path /var/lib/apt -o -name __pycache__ \) -prune \
    -o -print | grep -v -E '^/var/lib/dpkg/[^/]*-old$|^/var/lib/dpkg/(lock.*|triggers/.*|available)$' |
    LC_ALL=C sort
}

file_list >"$T/before.txt"

# The root's package lists are as old as the root: renew them, so that a dependency updated since
# (or one the root did not download ahead) is found.
timeout 300 apt-get update -q -o Acquire::http::Timeout=60 -o Acquire::Retries=3 >"$T/apt-update.log" 2>&1 ||
  { cat "$T/apt-update.log"; fail "apt-get update"; }

mapfile -t debs < <(ls "$T"/debs/*.deb)
mapfile -t ours < <(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done)
step "install ${ours[*]}"
apt_install "${debs[@]/#/./}" >"$T/apt-install.log" 2>&1 || { cat "$T/apt-install.log"; fail "install"; }
grep -E '^(Get|Unpacking|Setting up)' "$T/apt-install.log" | sed -n '1,200p' | awk '
  /^Setting up/ {n++} END {print "   " n " packages set up"}'
recommended=$(apt-cache depends --recommends "${ours[@]}" 2>/dev/null | sed -n 's/^ *Recommends: //p' | sort -u)
echo "   recommended, not installed: ${recommended:-none}"

step "every library and program of the packages finds its libraries"
for p in "${ours[@]}"; do
  dpkg -L "$p" | while read -r f; do
    if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi
    case "$(head -c 4 "$f" | od -An -c | tr -d ' ')" in
      177ELF) ;;
      *) continue ;;
    esac
    libs=$(ldd "$f" 2>&1)
    if grep -q 'not found' <<<"$libs"; then
      echo "$libs" >&2
      fail "$f ($p) lacks a library"
    fi
    echo "   $f: ok"
  done
done

step "the udev rule"
rule=/usr/lib/udev/rules.d/60-kelvra.rules
[ -f "$rule" ] || fail "$rule is not installed"
dpkg -S "$rule"
for needed in 'SUBSYSTEM=="usb"' 'ATTR{idVendor}=="1d50"' 'ATTR{idProduct}=="60a1"' 'TAG+="uaccess"' \
  'MODE="0660"'; do
  grep -qF "$needed" "$rule" || fail "$rule lacks $needed"
done
grep -v '^#' "$rule"

step "the manual pages"
# An option of each, as groff writes it.
for page in kelvra-host:emulate kelvra-emulate:tone; do
  f=/usr/share/man/man1/${page%%:*}.1.gz
  [ -f "$f" ] || fail "$f is missing"
  text=$(zcat "$f")
  grep -q '^\.SH SYNOPSIS' <<<"$text" || fail "$f has no SYNOPSIS"
  grep -qF -- "\-\-${page#*:}" <<<"$text" || fail "$f does not list the option --${page#*:}"
done
echo "   kelvra-host.1.gz, kelvra-emulate.1.gz"

# Tools for the checks below, installed after the packages so that they cannot have supplied
# something the packages forgot to depend on.
tools=(soapysdr-tools python3-soapysdr gcc g++ libc6-dev pkg-config cmake make)
step "test tools: ${tools[*]}"
apt_install "${tools[@]}" >"$T/apt-tools.log" 2>&1 || { cat "$T/apt-tools.log"; fail "tools"; }
if dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' 'soapysdr0.8-module-*' 2>/dev/null |
  awk '$1 != "un" && $2 != "soapysdr0.8-module-kelvra"' | grep .; then
  fail "another receiver's SoapySDR module was installed"
fi

step "SoapySDR finds the module"
info=$(timeout 60 SoapySDRUtil --info 2>&1)
grep -E 'Search path|Module found' <<<"$info" | sed 's/^/   /'
grep -q "Module found: /usr/lib/$(gcc -print-multiarch)/SoapySDR/modules0.8/libkelvraSupport.so" <<<"$info" ||
  fail "libkelvraSupport.so is not among SoapySDR's modules"

step "kelvra-emulate -- SoapySDRUtil --find=driver=kelvra"
timeout 60 kelvra-emulate -- SoapySDRUtil --find=driver=kelvra >"$T/find.txt" 2>&1 ||
  { cat "$T/find.txt"; fail "SoapySDRUtil --find"; }
sed 's/^/   /' "$T/find.txt"
grep -q 'driver = kelvra' "$T/find.txt" || fail "no driver=kelvra device found"
grep -q 'serial = KV000001' "$T/find.txt" || fail "the emulated receiver's serial is not listed"

# SoapySDRUtil prints the measured rate about every 5 s, and stops on Ctrl-C (SIGINT).
step "kelvra-emulate -- SoapySDRUtil --args=driver=kelvra --rate=2.5e6 --direction=RX (stopped after 8 s)"
set +e
timeout -s INT 8 kelvra-emulate -- SoapySDRUtil --args=driver=kelvra --rate=2.5e6 --direction=RX \
  >"$T/rate.txt" 2>&1
set -e
rate=$(tr '\b' '\n' <"$T/rate.txt" | sed -n 's/^\([0-9.]*\) Msps.*/\1/p' | tail -n 1)
echo "   measured: ${rate:-nothing} Msps"
awk -v r="${rate:-0}" 'BEGIN { exit !(r > 2.3 && r < 2.7) }' ||
  { cat "$T/rate.txt"; fail "SoapySDRUtil did not stream at 2.5 Msps"; }

step "kelvra-emulate -- a one-second read through python3-soapysdr finds the tone"
timeout 120 kelvra-emulate --tone 250k,-6 -- python3 "$T/tone_read.py" --expect 250e3 \
  >"$T/tone.txt" 2>&1 || { cat "$T/tone.txt"; fail "tone read"; }
sed 's/^/   /' "$T/tone.txt"

step "kelvra-host --emulate records"
mkdir -p "$T/rec"
(cd "$T/rec" && timeout 120 kelvra-host --emulate --no-settings -q -d 1 --rate 2.5 \
  -o "$T/rec/one.wav") >"$T/host.txt" 2>&1 || { cat "$T/host.txt"; fail "kelvra-host --emulate"; }
sed -n '1,20s/^/   /p' "$T/host.txt"
size=$(stat -c %s "$T/rec/one.wav")
# About a second of 2.5 MSPS, 4 bytes a sample (whole blocks of 65536: 38 of them, 0.99 s).
[ "$size" -ge 9000000 ] || fail "one.wav holds $size bytes, not a second at 2.5 MSPS"
[ -s "$T/rec/one.png" ] || fail "no picture written"
grep -qE 'strongest: +[0-9]+ Hz \(\+2(49|50|51)[0-9]{3} Hz from the LO\)' "$T/host.txt" ||
  fail "the tone at +250 kHz is not the strongest frequency"

step "a C program against the library: pkg-config, and the CMake package"
echo "   pkg-config --cflags --libs kelvra: $(pkg-config --cflags --libs kelvra)"
echo "   pkg-config --cflags --libs kelvra_receiver: $(pkg-config --cflags --libs kelvra_receiver)"
grep -qw -- -lkelvra <<<"$(pkg-config --libs kelvra)" || fail "pkg-config --libs kelvra lacks -lkelvra"
mkdir -p "$T/consumer"
cp "$T/consumer.c" "$T/CMakeLists.txt" "$T/consumer/"
cd "$T/consumer"
# shellcheck disable=SC2046
gcc -Wall -Werror -o consumer_shared consumer.c $(pkg-config --cflags --libs kelvra)
# shellcheck disable=SC2046
gcc -Wall -Werror -o consumer_static consumer.c $(pkg-config --cflags --libs kelvra_receiver)
# (ldd's output held first: grep -q leaving early would end ldd with SIGPIPE, a failure under
# pipefail.)
grep -qE "libkelvra.so.0 => /(usr/)?lib/" <<<"$(ldd consumer_shared)" ||
  fail "consumer_shared does not load libkelvra.so.0"
if grep -q libkelvra.so <<<"$(ldd consumer_static)"; then fail "consumer_static loads libkelvra.so"; fi
timeout 120 cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
timeout 300 cmake --build build >/dev/null
for program in ./consumer_shared ./consumer_static build/consumer_cmake build/consumer_cmake_shared; do
  # Without a receiver: a clean error code; under the emulated receiver: opened and closed.
  echo "   $program: $(timeout 30 "$program")"
  out=$(timeout 60 kelvra-emulate -- "$program") || fail "$program under kelvra-emulate: $out"
  echo "   $program under kelvra-emulate: $out"
  [ "$out" = "opened and closed: 0" ] || fail "$program did not open the emulated receiver"
done
cd /
rm -rf "$T/consumer" "$T/rec"

step "purge"
timeout 600 apt-get purge -y -q -o DPkg::Lock::Timeout=120 "${ours[@]}" "${tools[@]}" >"$T/purge.log" 2>&1 ||
  { cat "$T/purge.log"; fail "purge"; }
timeout 600 apt-get autoremove --purge -y -q -o DPkg::Lock::Timeout=120 >>"$T/purge.log" 2>&1 ||
  { cat "$T/purge.log"; fail "autoremove"; }
echo "   $(grep -c '^Purging\|^Removing' "$T/purge.log") packages removed"
left=$(dpkg-query -W -f '${Package} ${db:Status-Abbrev}\n' "${ours[@]}" 2>/dev/null | grep -v ' un *$' || true)
[ -z "$left" ] || fail "still known to dpkg: $left"
file_list >"$T/after.txt"
if ! diff -u "$T/before.txt" "$T/after.txt" >"$T/diff.txt"; then
  cat "$T/diff.txt"
  fail "the root differs after the purge"
fi
echo "   the root holds the same $(wc -l <"$T/after.txt") paths as before the install"
echo "in-root: every check passed"
