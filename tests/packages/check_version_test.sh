#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/check-version passes on the tree as it is, and fails, naming both versions, on a copy
# whose debian/changelog has fallen behind CMakeLists.txt.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
bash "$src/scripts/check-version"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/debian"
cp "$src/scripts/check-version" "$tmp/scripts/"
cp "$src/debian/changelog" "$tmp/debian/"
sed 's/^\(project([^)]*VERSION \)[0-9][0-9.]*/\19.8.7/' "$src/CMakeLists.txt" >"$tmp/CMakeLists.txt"
grep -q 'VERSION 9.8.7' "$tmp/CMakeLists.txt"
if out=$(bash "$tmp/scripts/check-version" 2>&1); then
  echo "FAILED: check-version accepted CMakeLists.txt 9.8.7 against the changelog: $out" >&2
  exit 1
fi
case "$out" in
  *"CMakeLists.txt says 9.8.7, debian/changelog says "*) echo "mismatch refused: $out" ;;
  *) echo "FAILED: unexpected message: $out" >&2; exit 1 ;;
esac
