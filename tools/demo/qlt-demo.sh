#!/usr/bin/env bash
# qlt-demo.sh [BIN_DIR] [--keep] [--container[=PNG]]: installs QLT under a fresh platform root,
# serves its web API, remote switches and AB tests from a loopback server,
# starts it through launcher.exe and shows that every start-up step succeeds, that a second start hands its
# command line over, that SIGTERM and SIGINT shut it down cleanly and that a
# restart sees the same client version, and that a script of the game
# core's calls refreshes a game from the game-information API ("updateGameInfo",
# "checkGameUpdate"). Exit status 0 when all of it held.
# BIN_DIR defaults to build/default/bin; --keep leaves the folder in place.
# --container then also runs QLT with its web container on a private X server:
# a second start with --game=tz7m_cn raises the window on that game's route
# (PNG: a picture of the screen at that point).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
bin="$top/build/default/bin"
keep=0
container=0
shot=""
source "$here/machine.sh"
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    --container) container=1 ;;
    --container=*) container=1; shot="$(realpath -m "${arg#--container=}")" ;;
    -*) echo "usage: qlt-demo.sh [BIN_DIR] [--keep] [--container[=PNG]]" >&2; exit 2 ;;
    *) bin="$(cd "$arg" && pwd)" ;;
  esac
done
for program in QLT launcher nr-testserver nr-appconf nr-version nr-reg nr-sign libNerithDeviceFpSDK.so; do
  [ -x "$bin/$program" ] || { echo "demo: $bin/$program is missing (build first)" >&2; exit 1; }
done
guard_self "$bin" "${BASH_SOURCE[0]}" "$@"
# Every wait is for a line in a log, a file or the end of a process; its
# limit only ends a hang, far beyond what a step takes on a busy machine
# (the demo as a whole has test-guard's limit).
hang=120

root="$(mktemp -d "${TMPDIR:-/tmp}/qlt-demo.XXXXXX")"
pids=()
cleanup() {
  local status=$?
  trap - TERM INT HUP
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  # What the demo's programs started (a QLT started by launcher.exe).
  [ "${NR_PLATFORM_ROOT:-}" = "$root/platform" ] && end_machine_processes
  if [ "$keep" = 1 ]; then echo "demo: files kept in $root"; else rm -rf "$root"; fi
  exit "$status"
}
trap cleanup EXIT
trap_signals

fail() {
  echo "demo: FAILED: $*" >&2
  for f in "$root"/qlt-*.out "${log:-}"; do
    [ -f "$f" ] && { echo "--- tail of $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# The machine of the demo: every stand-in and per-user folder under $root.
demo_machine "$root"

# The loopback server: web API, remote switches, AB tests, report uploads.
"$bin/nr-testserver" --routes "$here/routes.json" >"$root/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_until 'grep -qs "^listening " "$root/server.log"' "$hang" || fail "the loopback server did not start"
base="$(sed -n 's/^listening //p' "$root/server.log" | head -n 1)"
echo "demo: loopback server at $base"

# The device-fp service of the fingerprint library, over TLS.
"$bin/nr-testserver" --tls --cert-out "$root/devicefp.pem" --routes "$here/devicefp-routes.json" \
  >"$root/devicefp-server.log" 2>&1 &
fp_server_pid=$!
pids+=("$fp_server_pid")
wait_until 'grep -qs "^listening " "$root/devicefp-server.log"' "$hang" || fail "the device-fp server did not start"
fp_base="$(sed -n 's/^listening //p' "$root/devicefp-server.log" | head -n 1)"
service_fp="demofp-7f3a9c21d4e85b60"
echo "demo: device-fp service at $fp_base"

# The installation: the application root holds launcher.exe, stamped with
# the product version, and config.ini (made at the first start); QLT.exe
# runs from the folder of that version beside its libraries, modules,
# "app.conf.dat" and the built-in front-end bundle.
version="$("$bin/nr-version" --file-version "$bin/QLT")"
app_root="$root/install/Nerith"
inst="$app_root/$version"
mkdir -p "$inst/resources"
"$bin/nr-version" --restamp "$bin/launcher" "$app_root/launcher.exe" "$version" ||
  fail "nr-version could not stamp launcher.exe"
cp "$bin/QLT" "$inst/QLT.exe"
# launcher.exe starts only a QLT.exe signed by the company.
dev_signing "$bin" && sign_shipped "$inst/QLT.exe" || fail "QLT.exe could not be signed"
ln -s "$bin"/lib*.so* "$inst/"
printf 'built-in front-end bundle of the demo\n' >"$inst/resources/feapp.dat"
# The fingerprint library's endpoints, beside it.
printf '{"hosts": {"0": "%s", "4": "%s"}, "caFile": "%s"}\n' "$fp_base" "$fp_base" "$root/devicefp.pem" \
  >"$inst/NerithDeviceFpSDK.endpoints.json"

# Keys of the configuration, made for this run so that the log check below
# means something.
secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
apm_key="apm-$(secret)" updater_key="upd-$(secret)" abtest_key="ab-$(secret)"
sed -e "s|@BASE@|$base|g" -e "s|@APM_KEY@|$apm_key|" -e "s|@UPDATER_KEY@|$updater_key|" \
  "$here/app-config.json" >"$root/app-config.json"
sed -e "s|@ABTEST_KEY@|$abtest_key|" "$here/abtests.json" >"$root/abtests.json"
"$bin/nr-appconf" pack "$root/app-config.json" "$inst/app.conf.dat" || fail "nr-appconf could not pack the configuration"
rm -f "$root/app-config.json"
echo "demo: installed QLT $version in $inst"

# Company Nerith, product QLT, production, channel 1, sub-channel 1.
log="$XDG_DATA_HOME/Nerith/QLT/1_1/logs/QLT.log"
# Waits for a loopback server's line of a request for TARGET (the start of
# it): the server writes the line beside its answer, not before it.
served() { wait_until "grep -q -F '\"target\":\"$2' \"$1\"" "$hang"; }
info_lines() { if [ -f "$log" ]; then grep -c -F '[info]:' "$log" || true; else echo 0; fi; }

# Checks that the INFO lines after the first $1 hold the texts in order.
expect_in_order() {
  local at=$1 result missing
  shift
  printf '%s\n' "$@" >"$root/expected.txt"
  result="$(grep -F '[info]:' "$log" | awk -v at="$at" '
    NR == FNR { want[++n] = $0; next }
    FNR <= at { next }
    k < n && index($0, want[k + 1]) { k++; print "  ok  " want[k] }
    END { if (k < n) { print "MISSING " want[k + 1]; exit 1 } }' "$root/expected.txt" -)" || true
  printf '%s\n' "$result" | grep -v '^MISSING ' || true
  missing="$(printf '%s\n' "$result" | sed -n 's/^MISSING //p')"
  [ -z "$missing" ] || fail "no INFO line \"$missing\" in its place"
}

started() { grep -F '[info]:' "$log" 2>/dev/null | tail -n +"$(($1 + 1))" | grep -q -F 'QLT started'; }
# A process that has ended counts as gone even before somebody reaps it.
alive() { [ -r "/proc/$1/stat" ] && ! sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | grep -q '^Z'; }

startup_steps=(
  "AppConfig.App.Region:global" "AppConfig.App.Channel:1" "AppConfig.App.SubChannel:1"
  "AppConfig.App.Company:Nerith" "AppConfig.App.Product:QLT" "AppConfig.App.Standalone:false"
  "AppConfig.App.LauncherId:demo-launcher" "AppConfig.App.CPS:demo" "AppConfig.App.PrimaryGame:"
  "AppConfig.App.ClientEnv:production" "AppConfig.App.EnableBetaLogin:false"
  "AppConfig.Launcher.PlatApp:demo" "AppConfig.Launcher.LogDebugMode:false"
  "AppConfig.Launcher.Win7PatchEnable:false" "AppConfig.Launcher.Win7PatchMd5:"
  "AppConfig.Launcher.Win7PatchUrl:" "AppConfig.APM.AppId:demo-apm" "AppConfig.Updater.AppId:demo-updater"
  "Check app singleton:QLT-global-1-1"
  "Create app singleton:QLT-global-1-1"
  "User settings initialized successfully"
  "App data storage initialized successfully"
  "language value from user settings:"
  "language manager initialized language value:en-us"
  "Language manager initialized successfully, current language:en-us"
  "Network client initialized successfully"
  "AB tests registered:1"
)

echo "demo: first start, through launcher.exe"
status=0
"$app_root/launcher.exe" --abtests="$root/abtests.json" >"$root/qlt-1.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "launcher.exe ended with status $status: $(cat "$NR_MESSAGEBOX_LOG" 2>/dev/null)"
wait_until "started 0" "$hang" || fail "QLT did not finish its start-up"
# launcher.exe does not wait for QLT: its process id comes from the log.
first="$(sed -n 's/^\[[^]]*\]\[\([0-9]*\):[0-9]*\].*QLT started.*/\1/p' "$log" | head -n 1)"
[ -n "$first" ] || fail "no process id in the log line \"QLT started\""
pids+=("$first")
alive "$first" || fail "QLT ended during start-up"
[ "$(readlink "/proc/$first/cwd")" = "$app_root" ] || fail "QLT does not run in the application root"
echo "  ok  launcher.exe started $version/QLT.exe (process $first) in the application root"
expect_in_order 0 "${startup_steps[@]}" "clientVersionChanged:true" "open_type:normal, show_type:normal" "QLT started"

echo "demo: remote switches, AB test and reports"
wait_until 'grep -qs -F "Remote switches received:" "$log"' "$hang" || fail "no remote switch values arrived"
wait_until 'grep -q -F "Get ab test result, configs:" "$log"' "$hang" || fail "no AB test result arrived"
expect_in_order 0 'Remote switches received:{"apm_switch":"true","game_key":"qlt","telemetry_switch":"true"}'
expect_in_order 0 'Get ab test result, configs: [{"code":1000'
served "$root/server.log" "/box/vals?launcher=morrow-kestin" || fail "no remote switch request"
served "$root/server.log" "/abtest/result" || fail "no AB test request"
served "$root/server.log" "/dataupload/report" || fail "no event report upload"
echo "  ok  requests for switches, AB tests and event reports reached the server"

echo "demo: device fingerprint from the device-fp service"
stored_fp() { "$bin/nr-reg" query HKCU 'Software\CorvaloSDK' CORVALOSDK_DEVICE_FP 2>/dev/null; }
wait_until '[ "$(stored_fp)" = "$service_fp" ]' "$hang" || fail "the service's fingerprint was not stored: $(stored_fp)"
served "$root/devicefp-server.log" "/device-fp/api/getAttrList?platform=3" || fail "no attribute list request"
served "$root/devicefp-server.log" "/device-fp/api/getFingerprint" || fail "no fingerprint request"
echo "  ok  nr-reg query HKCU Software\CorvaloSDK CORVALOSDK_DEVICE_FP: $(stored_fp)"

echo "demo: second start hands its command line to the first"
status=0
"$inst/QLT.exe" --url=nerith://open/demo >"$root/qlt-2.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "the second start ended with status $status, not 1"
wait_until 'grep -q -F "Command line from a later start:" "$log"' "$hang" || fail "the first instance got no command line"
expect_in_order 0 "App singleton exists, pass command line:"
expect_in_order 0 "Command line from a later start:" "show_type:link"
grep -F "Command line from a later start:" "$log" | grep -q -F -- "--url=nerith://open/demo" ||
  fail "the command line that arrived is not the second start's"

echo "demo: SIGTERM"
kill -TERM "$first"
wait_until "! alive $first" "$hang" || fail "QLT did not end after SIGTERM"
expect_in_order 0 "QLT stopping" "Log End"

echo "demo: a URL start says nothing but its URL"
# The URL protocol's command "<launcher.exe>" "--url=%1" with a URL that
# closes the quote, as the start splits it: launcher.exe hands on one
# argument, so QLT neither runs the script nor quits at once.
printf 'SetGameIdMap {"games":[]}\n' >"$root/url.script"
before="$(info_lines)"
status=0
"$app_root/launcher.exe" "--url=qlt-test://open" "--script=$root/url.script" --quit-after-init "" \
  >"$root/qlt-url.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "launcher.exe ended with status $status: $(cat "$NR_MESSAGEBOX_LOG" 2>/dev/null)"
wait_until "started $before" "$hang" || fail "QLT started by a URL did not finish its start-up"
url_first="$(grep -F '[info]:' "$log" | tail -n +"$((before + 1))" |
  sed -n 's/^\[[^]]*\]\[\([0-9]*\):[0-9]*\].*QLT started.*/\1/p' | head -n 1)"
[ -n "$url_first" ] || fail "no process id in the log line \"QLT started\""
pids+=("$url_first")
expect_in_order "$before" "open_type:link, show_type:link" "QLT started"
# Later starts with line breaks in their URL: through launcher.exe, and
# straight to QLT.exe.
"$app_root/launcher.exe" $'--url=qlt-test://b\r\n[2026-12-17 10:00:00.000 +00:00][1:1][info]:(Forged.cpp:1)[Forged::line]x' \
  >"$root/qlt-url-2.out" 2>&1 || fail "launcher.exe failed on a second start by a URL"
later_starts() { grep -c -F "Command line from a later start:" "$log" || true; }
wait_until '[ "$(later_starts)" -ge 2 ]' "$hang" || fail "no command line from the URL start"
status=0
"$inst/QLT.exe" $'--url=qlt-test://c\n[2026-12-17 10:00:00.000 +00:00][1:1][info]:(Forged.cpp:1)[Forged::line]y' \
  >"$root/qlt-url-3.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "the second start ended with status $status, not 1"
wait_until '[ "$(later_starts)" -ge 3 ]' "$hang" ||
  fail "no command line from the second start"
expect_in_order "$before" "Command line from a later start:" "show_type:link" "Command line from a later start:" \
  "show_type:link"
grep -F "Command line from a later start:" "$log" | grep -q -F -- \
  "--url=qlt-test://b%0D%0A[2026-12-17%2010:00:00.000%20+00:00][1:1][info]:(Forged.cpp:1)[Forged::line]x" ||
  fail "the URL that arrived through launcher.exe is not whole"
grep -F "Command line from a later start:" "$log" | grep -q -F -- \
  '--url=qlt-test://c\n[2026-12-17 10:00:00.000 +00:00][1:1][info]:(Forged.cpp:1)[Forged::line]y' ||
  fail "the line break of a URL is not escaped in the log"
! grep -q '^\[2026-12-17 10:00:00\.000 +00:00\]' "$log" || fail "a URL forged a log line"
! grep -F '[info]:' "$log" | tail -n +"$((before + 1))" | grep -q -F "Script call:" || fail "QLT ran the script a URL named"
alive "$url_first" || fail "QLT started by a URL ended: it took an option from the URL"
echo "  ok  QLT took the URL alone, and its line breaks stayed on one log line"
kill -TERM "$url_first"
wait_until "! alive $url_first" "$hang" || fail "QLT did not end after SIGTERM"

echo "demo: restart, stopped by SIGINT"
before="$(info_lines)"
"$inst/QLT.exe" >"$root/qlt-3.out" 2>&1 &
third=$!
pids+=("$third")
wait_until "started $before || ! alive $third" "$hang" || fail "the restart did not finish its start-up"
expect_in_order "$before" "Create app singleton:QLT-global-1-1" "Network client initialized successfully" \
  "clientVersionChanged:false" "QLT started"
# The restart's web API requests carry the stored fingerprint.
wait_until "grep -q -i -F '\"x-nr-device_fp\",\"$service_fp\"' \"\$root/server.log\"" "$hang" ||
  fail "no web API request carried the fingerprint in x-nr-device_fp"
echo "  ok  web API requests carry x-nr-device_fp: $service_fp"
kill -INT "$third"
status=0
wait "$third" || status=$?
[ "$status" = 0 ] || fail "QLT ended with status $status after SIGINT"
expect_in_order "$before" "QLT stopping" "Log End"

echo "demo: the game core driven by a script"
cat >"$root/games.script" <<'SCRIPT'
# The host's games, then a refresh of one from the game-information API.
SetGameIdMap {"games":[{"gameSlug":"demo_game","gameId":"1001","gameExeName":"demo.exe"}]}
CheckGameUpdate demo_game
wait updateGameInfo "gameSlug":"demo_game"
wait checkGameUpdate "gameSlug":"demo_game"
SCRIPT
before="$(info_lines)"
status=0
"$inst/QLT.exe" --script="$root/games.script" >"$root/qlt-games.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "QLT ended the script with status $status"
expect_in_order "$before" "[LauncherController::initlize]" "QLT started" "Script call: SetGameIdMap" \
  "Script call: CheckGameUpdate demo_game" "Launcher event: updateGameInfo" "Launcher event: checkGameUpdate" \
  "Script finished" "QLT stopping" "[LauncherController::uninitialize]" "Log End"
for route in getGameBranches getGamePackages getGameConfigs getGamePlugins getGameChannelSDKs getGameDeprecatedFileConfigs; do
  served "$root/server.log" "/api/$route" || fail "no /api/$route request"
done
echo "  ok  the six game-information requests reached the server"

if [ "$container" = 1 ]; then
  echo "demo: the web container on a private X server"
  mkdir -p "$root/fb"
  Xvfb -displayfd 5 -screen 0 1280x800x24 -fbdir "$root/fb" -nolisten tcp -noreset 5>"$root/display" >/dev/null 2>&1 &
  pids+=($!)
  # Xvfb writes its display's number and a line break once it listens.
  wait_until '[ "$(wc -l <"$root/display")" -ge 1 ]' "$hang" || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$root/display")" QT_QPA_PLATFORM=xcb
  # Chromium refuses its sandbox as root; no GPU here, no network beyond loopback.
  export QTWEBENGINE_DISABLE_SANDBOX=1
  export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-background-networking --disable-component-update --no-first-run"
  # In a sanitizer build: the browser engine leaves its allocations at exit.
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"
  before="$(info_lines)"
  "$inst/QLT.exe" --container >"$root/qlt-4.out" 2>&1 &
  fourth=$!
  pids+=("$fourth")
  wait_until "started $before || ! alive $fourth" "$hang" || fail "QLT with its container did not finish its start-up"
  alive "$fourth" || fail "QLT with its container ended during start-up"
  expect_in_order "$before" "Container plug-in loaded:{303a2b6d-fd44-4d2a-a2e6-e7a14d41bd93}" "QLT started"
  status=0
  "$inst/QLT.exe" --game=tz7m_cn >"$root/qlt-5.out" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "the second start ended with status $status, not 1"
  wait_until 'grep -q -F "command line args:game=tz7m_cn, update FE route" "$log"' "$hang" ||
    fail "the container was not routed to the game"
  expect_in_order "$before" "Command line from a later start:" "command line args:game=tz7m_cn, update FE route"
  # The page tells the host every route it shows.
  shows_route() { grep -F "Front end app info:" "$log" | grep -q -F "\"route\":\"$1\""; }
  wait_until 'shows_route /game/tz7m_cn' "$hang" || fail "the page did not show the game's route"
  echo "  ok  the page shows /game/tz7m_cn"
  if [ -n "$shot" ]; then
    # Taken once the page has the route; the picture is for people.
    python3 "$here/xwd2png.py" "$root/fb/Xvfb_screen0" "$shot" || fail "no picture of the screen"
    echo "  ok  picture of the screen in $shot"
  fi
  kill -TERM "$fourth"
  wait_until "! alive $fourth" "$hang" || fail "QLT with its container did not end after SIGTERM"
  expect_in_order "$before" "QLT stopping" "Log End"
  export QT_QPA_PLATFORM=offscreen
  unset DISPLAY
fi

echo "demo: the launcher's update check hands a newer version to NRUpdater"
printf '{"url": "%s/launcher/update"}\n' "$base" >"$inst/update.json"
# It writes its arguments beside and renames them into place: the file is whole once it is there.
printf '#!/bin/sh\nprintf "%%s\\n" "$*" > "%s.tmp" && mv "%s.tmp" "%s"\n' "$root/updater-args.txt" \
  "$root/updater-args.txt" "$root/updater-args.txt" >"$inst/NRUpdater.exe"
chmod 755 "$inst/NRUpdater.exe"
before="$(info_lines)"
status=0
"$inst/QLT.exe" >"$root/qlt-update.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "QLT ended with status $status after finding an update"
expect_in_order "$before" "QLT started, version $version" "Launcher update check:$version" \
  "Launcher update found: 9.0.0.0, handing it to NRUpdater" "QLT stopping" "Log End"
wait_until '[ -s "$root/updater-args.txt" ]' "$hang" || fail "NRUpdater was not started"
data="$(sed -n 's/^--data=//p' "$root/updater-args.txt")"
[ "$(jq -r '.package_version + " " + .package_md5 + " " + .unzip_path' <<<"$data")" = \
  "9.0.0.0 0123456789abcdef0123456789abcdef $app_root" ] || fail "NRUpdater got --data=$data"
served "$root/server.log" "/launcher/update?version=$version\"" || fail "no update check request"
rm -f "$inst/update.json" "$inst/NRUpdater.exe"
echo "  ok  QLT $version found 9.0.0.0 and ended; NRUpdater got the package for $app_root"

echo "demo: no box, no secret in any log"
[ ! -s "$NR_MESSAGEBOX_LOG" ] || fail "a message box was shown: $(cat "$NR_MESSAGEBOX_LOG")"
for key in "$apm_key" "$updater_key" "$abtest_key"; do
  if grep -r -q -F -- "$key" "$(dirname "$log")" "$inst" "$root"/qlt-*.out 2>/dev/null; then
    fail "a configuration key reached a log"
  fi
done
echo "  ok  no box was shown and no key was logged"

kill -TERM "$server_pid" "$fp_server_pid"
wait "$server_pid" || true
wait "$fp_server_pid" || true
echo "demo: QLT started, handed over, stopped and restarted; every start-up step succeeded"
