#!/usr/bin/env bash
# installer-demo.sh [BIN_DIR] [--keep]: packs a demo product with nr-pack,
# runs the installer NRSetup in a window (you click through it; reports go to
# a loopback server), shows what the installation registered (registry,
# shortcuts, driver profile), runs the installed uninstall.exe and shows that
# the registry is back as it was. Everything lives under a fresh platform
# root. BIN_DIR defaults to build/default/bin; --keep leaves the folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
bin="$top/build/default/bin"
keep=0
source "$here/machine.sh"
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -*) echo "usage: installer-demo.sh [BIN_DIR] [--keep]" >&2; exit 2 ;;
    *) bin="$(cd "$arg" && pwd)" ;;
  esac
done
for program in NRSetup nr-pack nr-reg nr-nvdrs nr-testserver uninstall.exe; do
  [ -x "$bin/$program" ] || { echo "demo: $bin/$program is missing (build first)" >&2; exit 1; }
done
guard_self "$bin" "${BASH_SOURCE[0]}" "$@"
[ -n "${DISPLAY:-}" ] || echo "demo: no DISPLAY; run it under a desktop or xvfb-run" >&2

root="$(mktemp -d "${TMPDIR:-/tmp}/installer-demo.XXXXXX")"
server_pid=""
cleanup() {
  local status=$?
  trap - TERM INT HUP
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # What the installer started (launcher.exe after the finish page).
  [ "${NR_PLATFORM_ROOT:-}" = "$root/platform" ] && end_machine_processes
  if [ "$keep" = 1 ]; then echo "demo: files kept in $root"; else rm -rf "$root"; fi
  exit "$status"
}
trap cleanup EXIT
trap_signals

# The machine of the demo.
export NR_PLATFORM_ROOT="$root/platform"
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp"
mkdir -p "$NR_PLATFORM_ROOT/nvidia" "$HOME/Desktop" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" \
  "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
: >"$NR_PLATFORM_ROOT/nvidia/driver"  # a machine with a display driver

# The loopback report service.
printf '{"routes": [{"method": "POST", "path": "/report", "json": {}}]}\n' >"$root/routes.json"
"$bin/nr-testserver" --routes "$root/routes.json" >"$root/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "^listening " "$root/server.log" && break; sleep 0.1; done
base="$(sed -n 's/^listening //p' "$root/server.log" | head -n 1)"
[ -n "$base" ] || { echo "demo: the loopback server did not start" >&2; exit 1; }
echo "demo: reports go to $base/report"

# The demo product: launcher, helper, runtime installer and uninstaller.
version="1.2.0.0"
payload="$root/payload"
mkdir -p "$payload/$version"
printf '#!/bin/sh\necho "demo launcher started: $*"\n' >"$payload/$version/launcher.exe"
chmod 755 "$payload/$version/launcher.exe"
printf 'helper\n' >"$payload/$version/QLTHelper.exe"
printf '#!/bin/sh\nexit 0\n' >"$payload/vc_redist.x64.exe"
chmod 755 "$payload/vc_redist.x64.exe"
cp "$bin/uninstall.exe" "$payload/uninstall.exe"
cat >"$root/config.json" <<JSON
{"ProductName": "Quaylight", "Channel": "1", "SubChannel": "0", "Region": "os", "EnvValue": "production",
 "InstallAppendPath": "Nerith Launcher", "LauncherExeName": "launcher.exe", "LauncherVersion": "$version",
 "CompanyName": "Nerith", "PrimaryGame": "game_a", "I18nName": {"en-us": "Game A"}, "StartMenuDir": "Nerith",
 "InstallerSingleId": "installer-demo", "ReportUrl": "$base/report",
 "SupportLanguage": ["en-us", "zh-cn"], "DefaultLanguage": "en-us"}
JSON
"$bin/nr-pack" make --exe "$bin/NRSetup" --payload "$payload" --config "$root/config.json" --out "$root/NRSetup.exe"
echo "demo: packed $root/NRSetup.exe"

"$bin/nr-reg" dump >"$root/registry-before.txt"
echo "demo: starting the installer; tick the agreement, press the install button, then close it on the finish page"
"$root/NRSetup.exe" || true

folder="$NR_PLATFORM_ROOT/Program Files/Nerith Launcher"
if [ ! -x "$folder/uninstall.exe" ]; then
  echo "demo: nothing was installed" >&2
  exit 1
fi
echo "--- installed files"; (cd "$folder" && find . -type f | sort)
echo "--- uninstall entry"; "$bin/nr-reg" dump HKLM 'SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
echo "--- launcher key and URL protocol"; "$bin/nr-reg" dump HKCU 'SOFTWARE\Nerith'; "$bin/nr-reg" dump HKCU 'SOFTWARE\Classes\Quaylight-os'
echo "--- shortcuts"; find "$HOME/Desktop" "$XDG_DATA_HOME/applications" -name '*.lnk' | sort
echo "--- driver profiles"; "$bin/nr-nvdrs" dump
echo "--- reports received: $(grep -c '"target":"/report"' "$root/server.log" || true)"

echo "demo: running $folder/uninstall.exe"
"$folder/uninstall.exe"
"$bin/nr-reg" dump >"$root/registry-after.txt"
if diff -u "$root/registry-before.txt" "$root/registry-after.txt"; then
  echo "demo: the registry is as it was before the installation"
else
  echo "demo: the registry differs from before (above)" >&2
  exit 1
fi
[ ! -e "$folder" ] && echo "demo: the install folder is gone"
