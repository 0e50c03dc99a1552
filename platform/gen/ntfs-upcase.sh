#!/bin/sh
# Writes nrplatform/NtfsUpcase.h from the $UpCase table that mkntfs (Debian
# package ntfs-3g) writes on a fresh volume: the upper case NTFS compares
# names by, one entry per UTF-16 unit. Not part of the build.
#   ntfs-upcase.sh            writes the header next to this tree's others
#   ntfs-upcase.sh --check    status 0 when the header in the tree is the
#                             one mkntfs writes, 1 when not, 77 without
#                             mkntfs or ntfscat
set -eu
here=$(cd "$(dirname "$0")" && pwd)
header="$here/../include/nrplatform/NtfsUpcase.h"
mode=write
case "${1:-}" in
  --check) mode=check ;;
  --help) sed -n '2,9p' "$0"; exit 0 ;;
  "") ;;
  *) echo "usage: ntfs-upcase.sh [--check]" >&2; exit 64 ;;
esac
for tool in mkntfs ntfscat python3; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ] && [ ! -x "/sbin/$tool" ]; then
    echo "ntfs-upcase.sh: $tool is not installed" >&2
    exit 77
  fi
done
PATH="$PATH:/usr/sbin:/sbin"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
truncate -s 8M "$work/volume"
mkntfs -F -f -q "$work/volume" >/dev/null 2>&1
ntfscat "$work/volume" '$UpCase' >"$work/upcase"
version=$(mkntfs --version 2>&1 | sed -n 's/^mkntfs v\([^ ]*\).*/\1/p' | head -n 1)
python3 - "$work/upcase" "$version" >"$work/NtfsUpcase.h" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
if len(data) != 131072:
    sys.exit("the $UpCase table is %d bytes, not 131072" % len(data))
up = struct.unpack("<65536H", data)
pairs = [(c, up[c]) for c in range(65536) if up[c] != c]
print("#pragma once")
print("// The upper case NTFS compares names by: every UTF-16 unit that another")
print("// one stands for, {unit, its upper case}, sorted by unit; every other unit")
print("// is its own. The $UpCase table mkntfs %s writes on a new volume, kept" % sys.argv[2])
print("// here by platform/gen/ntfs-upcase.sh (--check compares).")
print("#include <cstddef>\n#include <cstdint>\n")
print("namespace nr::platform::detail {\n")
print("inline constexpr std::uint16_t kNtfsUpcase[][2] = {")
for i in range(0, len(pairs), 8):
    print("    " + " ".join("{0x%04X, 0x%04X}," % p for p in pairs[i:i + 8]))
print("};\n")
print("inline constexpr std::size_t kNtfsUpcaseCount = %d;\n" % len(pairs))
print("}  // namespace nr::platform::detail")
PY
if [ "$mode" = check ]; then
  # The version named in the comment is not the table.
  grep -v 'mkntfs .* writes' "$work/NtfsUpcase.h" >"$work/made"
  grep -v 'mkntfs .* writes' "$header" >"$work/kept" 2>/dev/null || true
  if cmp -s "$work/made" "$work/kept"; then
    echo "the table in the tree is the one mkntfs $version writes"
    exit 0
  fi
  echo "the table in the tree is not the one mkntfs $version writes" >&2
  exit 1
fi
cp "$work/NtfsUpcase.h" "$header"
echo "wrote $header"
