#!/usr/bin/env bash
# road.sh [--bin DIR] [--small] [--keep | --keep-logs]: the whole platform on one machine,
# against one loopback server, under a fresh platform root:
#   1. packs NRSetup with a launcher 1.0.0.0 and installs it without a click
#      (its window driven by the test helper nrsetup-driver);
#   2. NRUpdater refuses an unsigned 1.1.0.0; then launcher.exe starts QLT
#      1.0.0.0, which finds the signed 1.1.0.0 on the update service,
#      NRUpdater installs it and the bootstrap program starts 1.1.0.0;
#   3-6. the game half (road-games.sh): two games installed, one launched,
#      both updated and repaired, the chunk game's install killed during its
#      download and resumed by a new QLT, both uninstalled;
#   6. then uninstall.exe removes the launcher; the machine is as it was
#      (but for the launcher's per-user data).
# One line per step with its figures; the first step that fails ends the
# road with "road: FAILED at <step>". Program output goes to log files under
# the road's folder, named at the end. Every installed file is checked
# against the tree that was packed, with md5sum.
# --bin defaults to build/default/bin; --small makes the games smaller;
# --keep leaves the folder in place (a failed road always leaves it),
# --keep-logs only its logs. --break update takes the update package off
# the server, so that the road must stop at step 2. --cache DIR keeps what
# does not change between runs of one build there: the games' content and
# the stripped programs (road-games.sh says how an entry is made).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
source "$here/machine.sh"
args=("$@")
bin="$top/build/default/bin"
small=0
keep=0
broken=""
cache=""
usage() { echo "usage: road.sh [--bin DIR] [--small] [--keep | --keep-logs] [--break update] [--cache DIR]"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) [ $# -ge 2 ] || { usage >&2; exit 64; }; bin="$(cd "$2" && pwd)" || exit 64; shift ;;
    --small) small=1 ;;
    --cache) [ $# -ge 2 ] || { usage >&2; exit 64; }; mkdir -p "$2" && cache="$(cd "$2" && pwd)" || exit 64; shift ;;
    --keep) keep=1 ;;
    --keep-logs) keep=logs ;;
    --break) [ $# -ge 2 ] && [ "$2" = update ] || { usage >&2; exit 64; }; broken="$2"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 64 ;;
  esac
  shift
done
for program in NRSetup nrsetup-driver NRUpdater QLT launcher uninstall.exe vc_redist.x64.exe hpatchz nr-taskkill \
  nr-pack nr-reg nr-testserver nr-appconf nr-version nr-sign; do
  [ -x "$bin/$program" ] || { echo "road: $bin/$program is missing (build first)" >&2; exit 1; }
done
guard_self "$bin" "${BASH_SOURCE[0]}" "${args[@]}"

root="$(mktemp -d "${TMPDIR:-/tmp}/nr-road.XXXXXX")"
logs="$root/logs"
work="$root/work"
mkdir -p "$logs" "$work"
pids=()
current="set-up"
cleanup() {
  local status=$? pid
  trap - TERM INT HUP
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  # The road's programs started by others go too (a stuck updater, a game).
  [ "${NR_PLATFORM_ROOT:-}" = "$root/platform" ] && end_machine_processes
  find "$logs" -type f -empty -delete 2>/dev/null
  if [ "$status" != 0 ] || [ "$keep" = 1 ]; then
    echo "road: logs in $root:"
    (cd "$root" && find logs home/.local/share/Nerith/QLT/1_1/logs -type f 2>/dev/null | sort | sed 's|^|  |')
  elif [ "$keep" = logs ]; then
    # Only the logs stay: the programs' own ones move beside the others.
    mv "$XDG_DATA_HOME/Nerith/QLT/1_1/logs" "$logs/QLT" 2>/dev/null
    find "$root" -mindepth 1 -maxdepth 1 ! -name logs -exec rm -rf {} +
    echo "road: logs in $logs:"
    (cd "$logs" && find . -type f | sort | sed 's|^\./|  |')
  else
    rm -rf "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap_signals

# fail TEXT...: ends the road at the current step.
fail() {
  echo "road: FAILED at $current: $*"
  exit 1
}

# The machine of the road: every stand-in and per-user folder under $root,
# with the Windows folders a machine has and a desktop and Start menu.
demo_machine "$root"
export NR_MESSAGEBOX_LOG="$logs/messagebox.log"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$NR_PLATFORM_ROOT/nvidia" "$NR_PLATFORM_ROOT/Program Files" "$NR_PLATFORM_ROOT/ProgramData" \
  "$NR_PLATFORM_ROOT/Users/Public/Desktop" "$NR_PLATFORM_ROOT/system" "$HOME/Desktop" "$XDG_DATA_HOME/applications"
: >"$NR_PLATFORM_ROOT/nvidia/driver"  # a machine with a display driver
# ... and the C++ runtime, as a machine that ran other programs has it.
"$bin/nr-reg" set HKLM 'SOFTWARE\Wow6432Node\Microsoft\VisualStudio\14.0\VC\Runtimes\x64' Installed REG_DWORD 1 \
  >/dev/null || fail "nr-reg could not write the runtime key"
# ... and trusts the build's development root: what the road ships is signed
# by the company's certificate issued by it.
dev_signing "$bin" || fail "no development signer in $bin/../codesign"

# Figures: seconds since $1 (a time from now), rates in MB/s.
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f s", b - a }'; }
rate() { awk -v n="$1" -v a="$2" -v b="$EPOCHREALTIME" 'BEGIN { t = b - a; if (t < 0.001) t = 0.001; printf "%.1f MB/s", n / 1048576 / t }'; }
tree_bytes() { du -sb "$1" | cut -f1; }

# same_files LIST DIR: every file of the list is in DIR with that digest.
same_files() {
  local bad
  bad="$(cd "$2" && md5sum -c --quiet "$1" 2>&1)" && return 0
  printf '%s\n' "$bad" | head -n 5
  return 1
}

# The machine state the road compares: the registry (as nr-reg dumps it),
# and every entry of the platform root and the home folder with its size.
# Left out: the stand-ins' call records (debug output, access rights), and
# the launcher's per-user data, which an uninstaller leaves as on Windows
# (QLT's settings and logs, the device fingerprint).
kept_user_data='HKCU\Software\Nerith\QLT, HKCU\Software\CorvaloSDK, ~/.local/share/Nerith/QLT'
machine_state() {
  "$bin/nr-reg" dump | awk '
    /^HKCU\\Software\\(Nerith|Nerith\\QLT(\\.*)?|CorvaloSDK)$/ { skip = 1; next }
    /^HK/ { skip = 0 }
    !skip'
  echo "--- platform root"
  (cd "$NR_PLATFORM_ROOT" && find . ! -path './registry/*' ! -path ./system/debug-output.txt ! -path './system/*.calls' \
    -printf '%y %s %p\n' | sort -k3)
  echo "--- home"
  (cd "$HOME" && find . ! -path './.local/share/Nerith' ! -path './.local/share/Nerith/QLT' ! -path './.local/share/Nerith/QLT/*' -printf '%y %s %p\n' |
    sort -k3)
}

# ship FILE OUT: a stripped copy of a program or library of the build, as a
# release ships it (each one stripped once; with --cache once per build:
# the folder is keyed by the digests of every program and library of it).
stripped_dir="$work/stripped"
if [ -n "$cache" ]; then
  stripped_dir="$cache/stripped-$(md5sum "$bin"/{QLT,NRUpdater,launcher,hpatchz,nr-taskkill} "$bin"/lib*.so | md5sum | cut -c1-16)"
  find "$cache" -mindepth 1 -maxdepth 1 -name 'stripped-*' ! -path "$stripped_dir" -exec rm -rf {} +
fi
ship() {
  local stripped="$stripped_dir/${1##*/}"
  if [ ! -e "$stripped" ]; then
    mkdir -p "$stripped_dir"
    # Made beside and linked into place: a killed run leaves no half file,
    # and a parallel run that got there first keeps its copy (replacing it
    # would break that run's copy of it, which cp refuses).
    strip --strip-debug -o "$stripped.$$" "$1" 2>/dev/null || cp "$1" "$stripped.$$" || return 1
    ln "$stripped.$$" "$stripped" 2>/dev/null
    rm -f "$stripped.$$"
    [ -e "$stripped" ] || return 1
  fi
  cp "$stripped" "$2"
}

# version_folder DIR VERSION [unsigned]: QLT, NRUpdater, launcher.exe and the
# libraries of VERSION in DIR, stamped with that version and signed by the
# company (not with "unsigned").
version_folder() {
  local dir="$1" version="$2" lib
  mkdir -p "$dir/resources"
  ship "$bin/QLT" "$work/QLT" && ship "$bin/NRUpdater" "$work/NRUpdater" && ship "$bin/launcher" "$work/launcher" &&
    "$bin/nr-version" --restamp "$work/QLT" "$dir/QLT.exe" "$version" &&
    "$bin/nr-version" --restamp "$work/NRUpdater" "$dir/NRUpdater.exe" "$version" &&
    "$bin/nr-version" --restamp "$work/launcher" "$dir/launcher.exe" "$version" || return 1
  for lib in "$bin"/lib*.so; do ship "$lib" "$dir/${lib##*/}" || return 1; done
  # The patch tool and the process killer the game core starts by name.
  ship "$bin/hpatchz" "$dir/hpatchz" && ship "$bin/nr-taskkill" "$dir/nr-taskkill" || return 1
  printf 'built-in front-end bundle %s\n' "$version" >"$dir/resources/feapp.dat"
  "$bin/nr-appconf" pack "$work/app-config.json" "$dir/app.conf.dat" >/dev/null || return 1
  printf '{"url": "%s/launcher/update"}\n' "$base" >"$dir/update.json"
  [ "${3:-}" = unsigned ] || sign_shipped "$dir"/*.exe "$dir"/lib*.so "$dir/hpatchz" "$dir/nr-taskkill"
}

games="$here/road-games.sh"
have_games=0
[ -f "$games" ] && have_games=1
games_args=(--bin "$bin" --work "$work/games")
[ "$small" = 1 ] && games_args+=(--small)
[ -n "$cache" ] && games_args+=(--cache "$cache/games")

# The loopback server: one port for the web API, the update service and
# the packages of the launcher and the games. The port is free when chosen
# and lies below the kernel's ephemeral range, so that the ports other
# programs get from bind(0) or connect() meanwhile can never take it.
port="$(python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    p = random.randrange(10000, max(10001, low))
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    print(p)
    break
PY
)"
base="http://127.0.0.1:$port"
trust_plain_http "127.0.0.1:$port"  # the games' content server
served="$work/served"
mkdir -p "$served"

current="prepare"
[ -n "$port" ] || fail "no free port for the loopback server"
t0="$(now)"
secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
sed -e "s|@BASE@|$base|g" -e "s|@APM_KEY@|apm-$(secret)|" -e "s|@UPDATER_KEY@|upd-$(secret)|" \
  "$here/app-config.json" >"$work/launcher-config.json"
echo '[]' >"$work/game-routes.json"
: >"$work/game-folders.txt"
echo '{}' >"$work/game-config.json"
if [ "$have_games" = 1 ]; then
  mkdir -p "$work/games"
  bash "$games" prepare "${games_args[@]}" --base "$base" >"$logs/games-prepare.log" 2>&1 ||
    fail "road-games.sh prepare failed (see $logs/games-prepare.log)"
  cp "$work/games/routes.json" "$work/game-routes.json"
  cp "$work/games/folders.txt" "$work/game-folders.txt"
  cp "$work/games/app-config.json" "$work/game-config.json"
fi
# The launcher's keys win over the game half's.
jq -s '.[0] * .[1]' "$work/game-config.json" "$work/launcher-config.json" >"$work/app-config.json" ||
  fail "the app configurations do not merge"

# The update package: version 1.1.0.0 in its own folder, launcher.exe in it.
new_version="1.1.0.0"
old_version="1.0.0.0"
update_tree="$work/update-tree"
version_folder "$update_tree/$new_version" "$new_version" || fail "the 1.1.0.0 folder was not made"
# pack_update TREE OUT: the signed list of the tree's files (NRUpdater puts
# only what it covers in place), then the archive; fast compression, as the
# road's binaries are large in a sanitizer build.
pack_update() {
  "$bin/nr-pack" update --folder "$1" --version "$new_version" --key "$signing_dir/signer-key.pem" \
    --cert "$signing_dir/signer.pem" --out "$2" --level 1 >>"$logs/update-pack.log" 2>&1
}
pack_update "$update_tree" "$served/launcher-$new_version.7z" ||
  fail "nr-pack could not pack the update (see $logs/update-pack.log)"
update_bytes="$(stat -c %s "$served/launcher-$new_version.7z")"
update_md5="$(md5sum "$served/launcher-$new_version.7z" | cut -d' ' -f1)"
digests "$update_tree" "$work/update.md5"
# The same version unsigned, which NRUpdater must refuse though its MD5 matches.
unsigned_tree="$work/unsigned-tree"
version_folder "$unsigned_tree/$new_version" "$new_version" unsigned || fail "the unsigned 1.1.0.0 folder was not made"
pack_update "$unsigned_tree" "$served/launcher-$new_version-unsigned.7z" ||
  fail "nr-pack could not pack the unsigned update (see $logs/update-pack.log)"
unsigned_md5="$(md5sum "$served/launcher-$new_version-unsigned.7z" | cut -d' ' -f1)"

jq -s --arg url "$base/pkg/launcher-$new_version.7z" --arg md5 "$update_md5" --arg version "$new_version" \
  --argjson size "$update_bytes" '{"routes": ([
  {"method": "GET", "path": "/launcher/update",
   "json": {"retcode": 0, "message": "", "data": {"has_update": true, "update_type": 1,
     "package_name": "launcher", "package_version": $version, "package_url": $url,
     "package_md5": $md5, "package_size": $size}}},
  {"method": "POST", "path": "/report", "json": {}}] + (.[0].routes | map(select(.path != "/launcher/update" and (.path | startswith("/api/getGame") | not)))) + .[1])}' \
  "$here/routes.json" "$work/game-routes.json" >"$work/routes.json" || fail "the routes do not merge"
[ "$broken" = update ] && rm "$served/launcher-$new_version.7z"
folders=(--folder "/pkg/=$served")
while IFS= read -r line; do
  [ -n "$line" ] && folders+=(--folder "$line")
done <"$work/game-folders.txt"
export NR_ROAD_SERVER_LOG="$logs/server.log"  # the resume step counts its chunk requests there
"$bin/nr-testserver" --routes "$work/routes.json" "${folders[@]}" --port "$port" >"$logs/server.log" 2>&1 &
pids+=($!)
wait_until 'grep -qs "^listening " "$logs/server.log"' 10 || fail "the loopback server did not start on port $port"
echo "road: prepare: loopback server at $base, update package $(mb "$update_bytes") ($(since "$t0"))"

# 1. The installer: launcher 1.0.0.0 with its version folder, packed by
# nr-pack and installed without a click.
current="install launcher"
t0="$(now)"
payload="$work/payload"
version_folder "$payload/$old_version" "$old_version" || fail "the 1.0.0.0 folder was not made"
cp "$bin/uninstall.exe" "$payload/uninstall.exe"
cp "$bin/vc_redist.x64.exe" "$payload/vc_redist.x64.exe"
cat >"$work/setup.json" <<JSON
{"ProductName": "Quaylight", "Channel": "1", "SubChannel": "1", "Region": "os", "EnvValue": "production",
 "InstallAppendPath": "Nerith Launcher", "LauncherExeName": "launcher.exe", "LauncherVersion": "$old_version",
 "CompanyName": "Nerith", "PrimaryGame": "", "I18nName": {"en-us": "Quaylight"}, "StartMenuDir": "Nerith",
 "InstallerSingleId": "nr-road-$port", "ReportUrl": "$base/report",
 "SupportLanguage": ["en-us"], "DefaultLanguage": "en-us"}
JSON
digests "$payload" "$work/payload.md5"
payload_bytes="$(tree_bytes "$payload")"
payload_files="$(tree_files "$payload")"
(cd "$payload" && 7z a -t7z -bd -y -mx=1 "$work/payload.7z" . >"$logs/payload-pack.log" 2>&1) ||
  fail "7z could not pack the payload (see $logs/payload-pack.log)"
"$bin/nr-pack" make --exe "$bin/NRSetup" --archive "$work/payload.7z" --need-space "$payload_bytes" \
  --config "$work/setup.json" --out "$work/NRSetup.exe" >"$logs/nr-pack.log" 2>&1 ||
  fail "nr-pack could not pack NRSetup (see $logs/nr-pack.log)"
rm -f "$work/payload.7z"
setup_bytes="$(stat -c %s "$work/NRSetup.exe")"
pack_time="$(since "$t0")"
machine_state >"$work/state-before.txt"
t1="$(now)"
# In a sanitizer build: the driver leaves Qt's offscreen screen objects at exit.
ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" "$bin/nrsetup-driver" "$work/NRSetup.exe" btnOk >"$logs/NRSetup.log" 2>&1 || fail "the installer did not run (see $logs/NRSetup.log)"
grep -q '^page=2$' "$logs/NRSetup.log" && grep -q '^fail=0$' "$logs/NRSetup.log" ||
  fail "the installer did not reach its finish page: $(tr '\n' ' ' <"$logs/NRSetup.log")"
folder="$NR_PLATFORM_ROOT/Program Files/Nerith Launcher"
[ -x "$folder/launcher.exe" ] && [ -x "$folder/uninstall.exe" ] || fail "nothing was installed in $folder"
same_files "$work/payload.md5" "$folder" || fail "the installed files differ from the payload"
cmp -s "$folder/launcher.exe" "$payload/$old_version/launcher.exe" || fail "launcher.exe is not the version folder's"
echo "road: 1 install launcher: NRSetup.exe $(mb "$setup_bytes") packed in $pack_time," \
  "$payload_files files $(mb "$payload_bytes") installed in $(since "$t1") ($(rate "$payload_bytes" "$t1")), digests match"
uninstall_key="$("$bin/nr-reg" list HKLM 'SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' | head -n 1)"
[ -n "$uninstall_key" ] || fail "no uninstall entry"
entry='SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\'"$uninstall_key"
echo "    uninstall entry HKLM\\$entry:" \
  "DisplayVersion $("$bin/nr-reg" query HKLM "$entry" DisplayVersion)," \
  "UninstallString $("$bin/nr-reg" query HKLM "$entry" UninstallString)"
links="$(cd "$HOME" && find . -name '*.lnk' | sed 's|^\./||' | sort | paste -sd, | sed 's/,/, /g')"
[ -n "$links" ] || fail "no shortcut was made"
echo "    links: $links"
protocol="$("$bin/nr-reg" query HKCU 'SOFTWARE\Classes\Quaylight-os\shell\open\command' '')" ||
  fail "no URL protocol Quaylight-os"
echo "    URL protocol Quaylight-os: $protocol"

# 2. The launcher updates itself: an unsigned 1.1.0.0 with a matching MD5 is
# refused and leaves the installation as it was; then QLT 1.0.0.0 finds the
# signed 1.1.0.0, NRUpdater puts it in place and restarts launcher.exe, which
# starts QLT 1.1.0.0.
current="update launcher"
t0="$(now)"
log="$XDG_DATA_HOME/Nerith/QLT/1_1/logs/QLT.log"
updater_log="$(dirname "$log")/NRUpdater.log"
jq -n --arg url "$base/pkg/launcher-$new_version-unsigned.7z" --arg md5 "$unsigned_md5" --arg version "$new_version" \
  --arg folder "$folder" '{"package_url": $url, "unzip_path": $folder, "package_md5": $md5, "update_type": 1,
   "package_version": $version, "strategy_id": 0}' >"$work/unsigned-update.json"
"$folder/$old_version/NRUpdater.exe" --data="$(cat "$work/unsigned-update.json")" --silent \
  >"$logs/updater-unsigned.out" 2>&1 || fail "NRUpdater ended with status $? on the unsigned update"
refusal="$(grep -F '[error]:' "$updater_log" 2>/dev/null | grep -o 'Unsigned program in the package: .*' | head -n 1)"
[ -n "$refusal" ] || fail "NRUpdater did not refuse the unsigned update (see $updater_log)"
grep -q -F 'unzip error: 2012' "$updater_log" || fail "NRUpdater did not end the unsigned update with code 2012"
same_files "$work/payload.md5" "$folder" || fail "the refused update changed the installation"
[ ! -e "$folder/$new_version" ] || fail "the refused update left $folder/$new_version"
# The next run's failure check reads only its own log.
mv "$updater_log" "$logs/NRUpdater-unsigned.log"
echo "road: 2 update launcher: an unsigned $new_version with a matching MD5 refused (${refusal%%$'\r'}), the installation unchanged"
(cd "$folder" && "$folder/launcher.exe" >"$logs/launcher-1.log" 2>&1) ||
  fail "launcher.exe ended with status $?: $(cat "$NR_MESSAGEBOX_LOG" 2>/dev/null)"
new_started() { [ -f "$log" ] && grep -F '[info]:' "$log" | grep -q -F "QLT started, version $new_version"; }
# A failed update ends the wait at once, with NRUpdater's reason.
updater_failed() {
  [ -f "$updater_log" ] && grep -F '[error]:' "$updater_log" | sed -n 's/^.*UpdateAppManager::[A-Za-z]*\]//p' |
    grep -E '^(download error|unzip error|Failed to put|Failed to save|update arguments rejected|invalid package url)' |
    head -n 1 | grep .
}
wait_until 'new_started || updater_failed >/dev/null' 60 || fail "QLT $new_version did not start (see $log and $updater_log)"
why="$(updater_failed)" && fail "NRUpdater failed: $why (see $updater_log)"
qlt_pid="$(grep -F "QLT started, version $new_version" "$log" | sed -n 's/^\[[^]]*\]\[\([0-9]*\):[0-9]*\].*/\1/p' | tail -n 1)"
[ -n "$qlt_pid" ] || fail "no process id in the log line \"QLT $new_version started\""
pids+=("$qlt_pid")
grep -q -F "Launcher update found: $new_version" "$log" || fail "QLT $old_version did not find $new_version"
wait_until 'grep -q -F "Launcher update: none newer than $new_version" "$log"' 20 ||
  fail "QLT $new_version did not see that it is the newest"
awk -v s="QLT started, version $old_version" 'index($0, "[info]:") && index($0, s) { f = 1 } END { exit !f }' "$log" ||
  fail "launcher.exe did not start QLT $old_version after the refused update"
same_files "$work/update.md5" "$folder" || fail "the updated files differ from the update package"
cmp -s "$folder/launcher.exe" "$update_tree/$new_version/launcher.exe" || fail "launcher.exe was not replaced"
[ "$("$bin/nr-version" --file-version "$folder/launcher.exe")" = "$new_version" ] || fail "launcher.exe is not $new_version"
kill -TERM "$qlt_pid"
wait_until "! kill -0 $qlt_pid 2>/dev/null" 20 || fail "QLT $new_version did not stop on SIGTERM"
echo "road: 2 update launcher: QLT $old_version found $new_version, NRUpdater fetched $(mb "$update_bytes")" \
  "and put it in place, launcher.exe started QLT $new_version ($(since "$t0")), digests match"

# 3-6. The games, through QLT's script option.
game_step() {
  current="$2"
  echo "road: $1 $2"
  bash "$games" run "$3" "${games_args[@]}" --base "$base" --qlt "$folder/$new_version" 2>"$logs/games-$3.err" |
    sed 's/^/    /' ||
    fail "$(sed -n 's/^games: FAILED: //p' "$logs/games-$3.err" | head -n 1) (see $logs/games-$3.err)"
}
if [ "$have_games" = 1 ]; then
  game_step 3 "install games" install
  game_step 4 "launch game" launch
  game_step 5 "patch game" patch
  game_step 5 "repair game" repair
  game_step 5 "resume chunk game" resume
  game_step 6 "uninstall games" uninstall
else
  echo "road: 3-6 games: skipped, tools/demo/road-games.sh is not there yet"
fi

# 6. uninstall.exe takes the launcher away; the machine is as it was.
current="uninstall launcher"
t0="$(now)"
"$folder/uninstall.exe" >"$logs/uninstall.log" 2>&1 || fail "uninstall.exe ended with status $? (see $logs/uninstall.log)"
[ ! -e "$folder" ] || fail "the install folder is still there: $(cd "$folder" && find . | head -n 5 | paste -sd' ')"
machine_state >"$work/state-after.txt"
if ! diff -u "$work/state-before.txt" "$work/state-after.txt" >"$logs/state.diff"; then
  head -n 40 "$logs/state.diff"
  fail "the machine state differs from before the installation (the whole diff: $logs/state.diff)"
fi
rm -f "$logs/state.diff"
echo "road: 6 uninstall launcher: $(grep -c '^removed' "$logs/uninstall.log") removals ($(since "$t0")), machine state as before"
echo "    the launcher's per-user data stays: $kept_user_data"
current="checks"
[ -s "$NR_MESSAGEBOX_LOG" ] && fail "a message box was shown: $(cat "$NR_MESSAGEBOX_LOG")"
# Every address a program logged is the loopback server's.
others="$(grep -rhoE 'https?://[^/" ]+' "$logs" "$XDG_DATA_HOME/Nerith/QLT/1_1/logs" 2>/dev/null | sort -u |
  grep -v -x -F "$base" | paste -sd' ')"
[ -z "$others" ] || fail "a program named an address beside the loopback server: $others"
echo "road: no message box; every address in the logs is $base"
current="done"
echo "road: passed"
