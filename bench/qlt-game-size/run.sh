#!/usr/bin/env bash
# run.sh: the game-size figures of the launcher as a user measures them. QLT,
# the main program, is driven as a black box by its --script against
# Debian's nginx on 127.0.0.1, and each of its jobs runs beside the road a
# user would take by hand with Debian's tools, on the same cores, in
# interleaved pairs (job, hand road; the first of the two alternating from
# round to round). Every hand road that writes ends with one `sync -f` of
# the game's file system, as every job makes what it wrote durable.
#
#   run.sh [--bin DIR] [--quick | --large] [--rounds N] [--only chunk|package] [--keep]
#   run.sh --benchmark_list_tests     the jobs it measures, one a line
#
# The game: 1 GiB in 20 000 files (--large: 3 GiB in 60 000), in folders of
# 200 files, one file in a hundred large (half the bytes), the others small;
# its next version changes 10 % of the files (a piece of 64 KiB of a large
# one, 4 KiB of a small one, in place), adds 21 and removes 20 (--quick:
# 200 MiB in 4 000 files, to try the method). The jobs and their hand roads:
#   chunk install   StartDownload (the version and size queries, the fetch of
#                   every chunk, the build, the check, the switch) beside
#                   `xargs -P8 curl -K` of the chunks, `cat` of the chunks of
#                   each file of several and `md5sum -c` by `xargs -P8`;
#   chunk update    StartDownload of the next version beside the fetch of its
#                   new chunks, `dd conv=notrunc` of each into the old file,
#                   `cat` of the new files, `truncate`, `rm`, `md5sum -c` of
#                   every file;
#   chunk verify    RepairGame of the intact game beside `md5sum -c` of every
#                   file by `xargs -P<cores>`; "chunk verify, no AVX2" the
#                   same with NR_MD5_LANES=sse2 (the check's road on a
#                   processor without AVX2);
#   package install StartDownload of one 7z archive of the game beside `curl
#                   -o`, `md5sum -c` of the archive, `7zz x` and `md5sum -c`
#                   of every file by `xargs -P<cores>`;
#   package update  StartDownload of the patch archive (the changed and new
#                   files, the new list, the delete list) beside `curl -o`,
#                   `md5sum -c`, `7zz x`, `rm` of the files it drops and
#                   `md5sum -c` of every file;
#   package verify  RepairGame of the intact game beside `md5sum -c` of every
#                   file by `xargs -P<cores>`.
# A job's time runs from the script's call to its "success" event, by the
# time stamps of QLT's log (QLT's own start and end are not in it); "most
# memory" is QLT's largest resident set over the run of that job (GNU
# time). Each pair reads what it reads warm in the page cache.
#
# Pin it to free cores (`taskset -c 12,13,14 bash bench/qlt-game-size/run.sh`):
# nginx, QLT and the hand roads all run on them. The files go to
# $NR_BENCH_DIR (the disk a game would go to), else $TMPDIR, and are removed
# at the end (--keep leaves them). nginx is $NR_BENCH_NGINX, else
# /usr/sbin/nginx (Debian's package nginx, or its binary unpacked by
# `apt-get download nginx && dpkg-deb -x nginx_*.deb DIR`).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
demo="$top/tools/demo"
source "$demo/machine.sh"

jobs_measured=(chunk_install chunk_update chunk_verify chunk_verify_no_avx2 package_install package_update package_verify)
usage() { sed -n '9,10s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
usage_error() {
  echo "run.sh: $*" >&2
  usage >&2
  exit 64
}
args=("$@")
bin="$top/build/default/bin" large=0 rounds=3 only="" keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --benchmark_list_tests | --benchmark_list_tests=true) printf '%s\n' "${jobs_measured[@]}"; exit 0 ;;
    -h | --help) sed -n '2,46s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    --bin) [ $# -ge 2 ] || usage_error "--bin needs a folder"; bin="$2"; shift 2 ;;
    --large) large=1; shift ;;
    --quick) large=-1; shift ;;
    --rounds) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage_error "--rounds needs a number above 0"; rounds="$2"; shift 2 ;;
    --only) [[ "${2:-}" =~ ^(chunk|package)$ ]] || usage_error "--only: chunk or package"; only="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage_error "unexpected argument '$1'" ;;
  esac
done
bin="$(cd "$bin" 2>/dev/null && pwd)" || usage_error "--bin: no such folder"
nginx="${NR_BENCH_NGINX:-/usr/sbin/nginx}"
[ -x "$nginx" ] || { echo "run.sh: no nginx at $nginx (install Debian's nginx or set NR_BENCH_NGINX)" >&2; exit 1; }
for program in QLT nr-testserver nr-appconf nr-version nr-lattix-pack hpatchz nr-taskkill; do
  [ -x "$bin/$program" ] || { echo "run.sh: $bin/$program is missing (build first)" >&2; exit 1; }
done
for tool in curl md5sum 7zz jq perl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
guard_self "$bin" "${BASH_SOURCE[0]}" "${args[@]}"

files=20000 bytes=$((1 << 30))
[ "$large" = 1 ] && files=60000 bytes=$((3 << 30))
[ "$large" = -1 ] && files=4000 bytes=$((200 << 20))
cores="$(nproc)"

say() { echo "bench: $*"; }
fail() {
  echo "bench: FAILED: $*" >&2
  exit 1
}

root="$(mktemp -d "${NR_BENCH_DIR:-${TMPDIR:-/tmp}}/qlt-game-size.XXXXXX")"
server_pid="" nginx_pid=""
cleanup() {
  local status=$? pid
  trap - TERM INT HUP
  for pid in "$server_pid" "$nginx_pid"; do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && { kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  done
  [ "${NR_PLATFORM_ROOT:-}" = "$root/platform" ] && end_machine_processes
  if [ "$keep" = 1 ] || [ "$status" != 0 ]; then echo "bench: files kept in $root"; else rm -rf "$root"; fi
  exit "$status"
}
trap cleanup EXIT
trap_signals
demo_machine "$root"
work="$root/work"
mkdir -p "$work/logs" "$work/api" "$work/lists"

# ---- the game ----

# make_tree DIR: the files of version 1.0.
make_tree() {
  perl - "$1" "$files" "$bytes" <<'EOF'
use strict;
my ($dir, $n, $total) = @ARGV;
my $large = int($n / 100);
my $big = int($total / 2 / $large);
my $small = int($total / 2 / ($n - $large));
mkdir $dir unless -d $dir;
open(my $rnd, '<:raw', '/dev/urandom') or die;
for my $i (0 .. $n - 1) {
  my $folder = sprintf('%s/d%03d', $dir, int($i / 200));
  mkdir $folder unless -d $folder;
  my $size = $i % 100 == 0 ? $big : $small;
  open(my $out, '>:raw', sprintf('%s/f%05d.bin', $folder, $i)) or die;
  while ($size > 0) {
    my $take = $size < 1048576 ? $size : 1048576;
    read($rnd, my $buf, $take) == $take or die;
    print $out $buf;
    $size -= $take;
  }
  close($out) or die;
}
EOF
}

# next_version FROM TO: version 1.1: every tenth file gets a new piece of
# 64 KiB in its middle, 21 files come, 20 go; their names in $work/lists.
next_version() {
  cp -a "$1" "$2"
  (cd "$2" && find . -type f -printf '%P\n' | LC_ALL=C sort) >"$work/lists/v1.files"
  awk 'NR % 10 == 6' "$work/lists/v1.files" >"$work/lists/changed"
  awk -v every=$((files / 20)) 'NR % every == 3' "$work/lists/v1.files" | head -n 20 >"$work/lists/removed"
  local f size
  local piece
  while IFS= read -r f; do
    size="$(stat -c %s "$2/$f")"
    piece=$((size >= 131072 ? 65536 : 4096))
    head -c "$piece" /dev/urandom | dd of="$2/$f" bs="$piece" count=1 iflag=fullblock oflag=seek_bytes \
      seek=$(((size - piece) / 2)) conv=notrunc status=none
  done <"$work/lists/changed"
  (cd "$2" && xargs rm <"$work/lists/removed")
  mkdir -p "$2/new"
  for f in $(seq -w 1 21); do head -c 40000 /dev/urandom >"$2/new/n$f.bin"; done
  (cd "$2" && find new -type f | LC_ALL=C sort) >"$work/lists/added"
}

started="$(now)"
make_tree "$work/v1"
next_version "$work/v1" "$work/v2"
say "the game: $(tree_files "$work/v1") files, $(mb "$(du -sb "$work/v1" | cut -f1)"); its next version changes" \
  "$(wc -l <"$work/lists/changed"), adds $(wc -l <"$work/lists/added"), removes $(wc -l <"$work/lists/removed")" \
  "($(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }') s)"
for v in v1 v2; do digests "$work/$v" "$work/lists/$v.md5"; done

# ---- the content server: nginx for the games, nr-testserver for the API ----

port="$(perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport')"
cdn="http://127.0.0.1:$port"
mkdir -p "$work/nginx/tmp" "$work/cdn" "$work/cdn/pkg"
# What answers at the port is our nginx only when it serves this word.
ready="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$ready" >"$work/cdn/.ready"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
$( [ "$(id -u)" = 0 ] && echo "user $(id -un);" )
worker_processes $cores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$port; location /cdn/ { alias $work/cdn/; } }
}
EOF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" >"$work/logs/nginx.out" 2>&1 &
nginx_pid=$!
wait_until 'kill -0 "$nginx_pid" 2>/dev/null && [ "$(curl -s "http://127.0.0.1:$port/cdn/.ready")" = "$ready" ]' 10 ||
  fail "nginx did not start (see $work/logs/nginx.out)"
trust_plain_http "127.0.0.1:$port"
cdn="$cdn/cdn"

# Chunk mode: both versions packed by nr-lattix-pack; the content tree
# serves one at a time (publish_chunk).
password="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
"$bin/nr-lattix-pack" --source "$work/v1" --out "$work/chunks-1.0" --package bench-chunk --branch main --version 1.0 \
  --password "$password" --chunk-size 1048576 >"$work/logs/lattix-pack-1.0.out" 2>&1 || fail "nr-lattix-pack 1.0"
"$bin/nr-lattix-pack" --source "$work/v2" --out "$work/chunks-1.1" --package bench-chunk --branch main --version 1.1 \
  --password "$password" --chunk-size 1048576 >"$work/logs/lattix-pack-1.1.out" 2>&1 || fail "nr-lattix-pack 1.1"
mkdir -p "$work/cdn/chunks"
cp -al "$work/chunks-1.0/chunks/." "$work/chunks-1.1/chunks/." "$work/cdn/chunks/" 2>/dev/null ||
  cp -rn "$work/chunks-1.0/chunks/." "$work/chunks-1.1/chunks/." "$work/cdn/chunks/"
# The branch's manifest (manifest/<package>/<branch>/<key>.json; the packer
# keeps each version's beside it, in <key>/<version>.json).
manifest_of() { find "$work/chunks-$1/manifest" -mindepth 3 -maxdepth 3 -name '*.json' | head -n 1; }
publish_chunk() {
  local m
  while IFS= read -r m; do
    mkdir -p "$work/cdn/$(dirname "${m#$work/chunks-$1/}")"
    cp "$m" "$work/cdn/${m#$work/chunks-$1/}.new" && mv "$work/cdn/${m#$work/chunks-$1/}.new" "$work/cdn/${m#$work/chunks-$1/}"
  done < <(find "$work/chunks-$1/manifest" -name '*.json')
  jq -cn --arg pw "$password" --arg v "$1" '{retcode: 0, message: "", data: {game_branches: [{game: {slug: "bench_chunk"},
    main: {branch: "main", package_id: "bench-chunk", password: $pw, tag: $v}}]}}' >"$work/api/.b" &&
    mv "$work/api/.b" "$work/api/getGameBranches"
}

# Package mode: the archive of 1.0 (its pkg_manifest inside) and the patch
# archive to 1.1.
write_manifest() {
  (cd "$1" && paste -d' ' <(find . -type f ! -name pkg_manifest -printf '%P\n' | LC_ALL=C sort | xargs md5sum) \
    <(find . -type f ! -name pkg_manifest -printf '%P\n' | LC_ALL=C sort | xargs stat -c %s) |
    awk '{ printf "{\"remoteName\":\"%s\",\"md5\":\"%s\",\"fileSize\":%s}\n", $2, $1, $3 }') >"$2"
}
package_entry() {
  jq -cn --arg url "$cdn/pkg/$1" --arg md5 "$(md5sum <"$work/cdn/pkg/$1" | cut -c1-32)" \
    --argjson size "$(stat -c %s "$work/cdn/pkg/$1")" --argjson unpacked "$2" '{url: $url, md5: $md5, size: $size, decompressed_size: $unpacked}'
}
if [ "$only" != chunk ]; then
  write_manifest "$work/v1" "$work/v1.pkg_manifest"
  write_manifest "$work/v2" "$work/v2.pkg_manifest"
  cp "$work/v1.pkg_manifest" "$work/v1/pkg_manifest"
  (cd "$work/v1" && 7zz a -t7z -mx=0 -bd "$work/cdn/pkg/game_1.0.7z" . >"$work/logs/7z-1.0.out") || fail "7zz could not pack 1.0"
  rm "$work/v1/pkg_manifest"
  mkdir -p "$work/patch"
  (cd "$work/v2" && cat "$work/lists/changed" "$work/lists/added" | xargs cp --parents -t "$work/patch") || fail "no patch tree"
  cp "$work/v2.pkg_manifest" "$work/patch/pkg_manifest"
  cp "$work/lists/removed" "$work/patch/deletefiles.txt"
  (cd "$work/patch" && 7zz a -t7z -mx=0 -bd "$work/cdn/pkg/game_1.0_1.1.7z" . >"$work/logs/7z-patch.out") || fail "7zz could not pack the patch"
  pkg10="$(package_entry game_1.0.7z "$(du -sb "$work/v1" | cut -f1)")"
  patch="$(package_entry game_1.0_1.1.7z "$(du -sb "$work/patch" | cut -f1)")"
fi
publish_package() {
  if [ "$1" = 1.0 ]; then
    jq -cn --argjson pkg "$pkg10" --arg res "$cdn/pkg/res" '{retcode: 0, message: "", data: {game_packages: [{game: {slug: "bench_pkg"},
      main: {major: {version: "1.0", res_list_url: $res, game_pkgs: [$pkg], audio_pkgs: []}, patches: []}}]}}'
  else
    jq -cn --argjson pkg "$pkg10" --argjson patch "$patch" --arg res "$cdn/pkg/res" '{retcode: 0, message: "", data: {game_packages: [
      {game: {slug: "bench_pkg"}, main: {major: {version: "1.1", res_list_url: $res, game_pkgs: [$pkg], audio_pkgs: []},
        patches: [{version: "1.0", game_pkgs: [$patch], audio_pkgs: []}]}}]}}'
  fi >"$work/api/.p"
  mv "$work/api/.p" "$work/api/getGamePackages"
}
[ "$only" = chunk ] || publish_package 1.0
publish_chunk 1.0

# The API: the demo's routes with the two games' answers.
empty='{"retcode":0,"message":"","data":{}}'
jq -n --argjson empty "$empty" '[
  {method: "GET", path: "/api/getGameConfigs", json: {retcode: 0, message: "", data: {launch_configs: [
    {game: {slug: "bench_chunk"}, exe_file_name: "game.exe", default_download_mode: "DOWNLOAD_MODE_CHUNK"},
    {game: {slug: "bench_pkg"}, exe_file_name: "game.exe", default_download_mode: "DOWNLOAD_MODE_FILE"}]}}},
  {method: "GET", path: "/api/getGamePlugins", json: $empty},
  {method: "GET", path: "/api/getGameChannelSDKs", json: $empty},
  {method: "GET", path: "/api/getGameDeprecatedFileConfigs", json: $empty}]' >"$work/games-routes.json"
jq -s '{routes: ([.[0].routes[] | select(.path | startswith("/api/getGame") | not)] + .[1])}' \
  "$demo/routes.json" "$work/games-routes.json" >"$work/routes.json"
"$bin/nr-testserver" --routes "$work/routes.json" --folder "/api/=$work/api" >"$work/logs/server.log" 2>&1 &
server_pid=$!
wait_until 'grep -q "^listening " "$work/logs/server.log"' 10 || fail "the API server did not start"
base="$(sed -n 's/^listening //p' "$work/logs/server.log" | head -n 1)"
base="${base%/}"

# ---- QLT ----

app="$NR_PLATFORM_ROOT/Program Files/Nerith"
install_qlt "$bin" "$app" || fail "could not install QLT"
jq -n --arg url "$base/" '{App: {WebApiBaseUrl: $url}}' >"$work/app-games.json"
pack_qlt_config "$bin" "$base" "$work/app-games.json" "$qlt/app.conf.dat" || fail "nr-appconf (see $qlt/app.conf.dat.log)"
(cd "$app" && exec "$qlt/QLT.exe" --quit-after-init) >"$work/logs/first-start.out" 2>&1 || fail "QLT's first start failed"
log="$(qlt_log)"
[ -n "$log" ] || fail "QLT's first start made no log"
jq -n --arg s "$cdn" '{server: $s}' >"$(dirname "$(dirname "$log")")/modules/lattix.json"
games="$app/games"

# The games' information first: every run starts from it.
prologue() {
  echo 'SetGameIdMap {"games":[{"gameSlug":"bench_chunk","gameId":"3001","gameExeName":"game.exe"},{"gameSlug":"bench_pkg","gameId":"3002","gameExeName":"game.exe"}]}'
  local slug
  for slug in bench_chunk bench_pkg; do printf 'CheckGameUpdate %s\nwait updateGameInfo "gameSlug":"%s"\n' "$slug" "$slug"; done
}
# qlt_job NAME SLUG LINES: runs QLT with a script of the game's calls LINES
# after the games' information; sets job_s (from the first call of LINES
# to the game's "success" event) and job_kib (QLT's most memory).
qlt_job() {
  local name="$1" slug="$2" script="$work/$1.script" log slice="$work/logs/$1.log" start=0 first
  { prologue; printf '%s\n' "$3"; } >"$script"
  log="$(qlt_log)"
  start="$(wc -l <"$log")"
  (cd "$app" && exec /usr/bin/time -f %M -o "$work/$name.kib" "$qlt/QLT.exe" --script="$script" --script-wait-ms=3600000) \
    >"$work/logs/$name.out" 2>&1 &
  local pid=$! status=0
  # A failed job ends the run at once (the script would wait for success).
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if tail -n +$((start + 1)) "$log" | grep -F 'Launcher event: updateDownloadStatus' | grep -qF '"status":"failed"'; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      tail -n +$((start + 1)) "$log" >"$slice"
      fail "$name failed: $(grep -F '"status":"failed"' "$slice" | head -n 1 | grep -o '"errorCode":"[^"]*"') (see $slice)"
    fi
  done
  wait "$pid" || status=$?
  tail -n +$((start + 1)) "$log" >"$slice"
  [ "$status" = 0 ] || fail "QLT's $name ended with status $status (see $work/logs/$name.out, $slice)"
  grep -F 'Launcher event: updateDownloadStatus' "$slice" | grep -F "\"gameSlug\":\"$slug\"" | grep -qF '"status":"success"' ||
    fail "$name did not succeed (see $slice)"
  first="$(printf '%s\n' "$3" | grep -v '^wait' | head -n 1 | cut -d' ' -f1)"
  job_s="$(log_span "$slice" "Script call: $first" 'Launcher event: updateDownloadStatus' '"status":"success"')"
  job_kib="$(tail -n 1 "$work/$name.kib")"
}
start_request() { jq -cn --arg s "$1" --arg p "$games/$1" '{gameSlug: $s, path: $p}'; }
uninstall() {
  { prologue; printf 'UninstallGame {"gameSlug":"%s","killProcess":true}\nsleep 200\n' "$1"; } >"$work/u.script"
  (cd "$app" &&
    exec "$qlt/QLT.exe" --script="$work/u.script") >"$work/logs/uninstall.out" 2>&1 || fail "the uninstall of $1 failed"
  [ ! -e "$games/$1" ] || fail "$games/$1 is still there after its uninstall"
}
checked() { (cd "$1" && md5sum -c --quiet "$2") >"$work/logs/check.out" 2>&1 || fail "$1 is not what $2 lists: $(head -n 2 "$work/logs/check.out")"; }

# hand ROAD: runs the shell text ROAD; sets hand_s.
hand() {
  local t0
  t0="$(now)"
  bash -c "$1" >"$work/logs/hand.out" 2>&1 || fail "the hand road failed: $1 (see $work/logs/hand.out)"
  hand_s="$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')"
}

# The hand roads' lists, split so that xargs runs them side by side.
split_list() { split -n "l/$2" -d -a 3 "$1" "$1."; find "$(dirname "$1")" -name "$(basename "$1").[0-9]*" -empty -delete; ls "$1".[0-9]* >"$1.all"; }
cp "$work/lists/v1.md5" "$work/lists/sum"
split_list "$work/lists/sum" $((cores * 8))
cp "$work/lists/v2.md5" "$work/lists/usum"
split_list "$work/lists/usum" $((cores * 8))
# Chunk install: one-chunk files straight to their place, the others' chunks
# to parts/ and joined by cat.
jq -r --arg cdn "$cdn" '.depots[].files[] | if (.chunks | length) == 1 then
    "url = \"\($cdn)/chunks/\(.chunks[0].id[0:2])/\(.chunks[0].id)\"\noutput = \"tree/\(.path)\""
  else (.chunks[] | "url = \"\($cdn)/chunks/\(.id[0:2])/\(.id)\"\noutput = \"parts/\(.id)\"") end' "$(manifest_of 1.0)" |
  split -l 128 -d -a 4 - "$work/lists/curl."
for f in "$work/lists/curl".[0-9]*; do echo create-dirs >>"$f"; done
ls "$work/lists/curl".[0-9]* >"$work/lists/curl.all"
jq -r '.depots[].files[] | select((.chunks | length) > 1) | "cat " + ([.chunks[] | "parts/\(.id)"] | join(" ")) + " > \"tree/\(.path)\""' \
  "$(manifest_of 1.0)" >"$work/lists/cat.sh"
# Chunk update: the chunks of 1.1 not at their place in 1.0 fetched into
# parts/ (`xargs -P8 curl -K`), then written there: `dd conv=notrunc` into a
# changed file, `cat` for a new one, `truncate` of a file whose size changes.
jq -r --slurpfile old "$(manifest_of 1.0)" '
  ($old[0].depots[].files | map({key: .path, value: .}) | from_entries) as $was
  | .depots[].files[] | . as $f | ($was[$f.path]) as $o
  | if $o == null then "N\t\($f.path)\t" + ([$f.chunks[].id] | join(" "))
    elif $o.md5 == $f.md5 then empty
    else ($f.chunks[] | . as $c | select(([$o.chunks[] | select(.offset == $c.offset and .id == $c.id)] | length) == 0)
          | "C\t\($f.path)\t\(.id)\t\(.offset)"), (select($o.size != $f.size) | "T\t\($f.path)\t\($f.size)")
    end' "$(manifest_of 1.1)" >"$work/lists/uplan"
awk -F'\t' '$1 == "N" { n = split($3, ids, " "); for (i = 1; i <= n; i++) print ids[i] } $1 == "C" { print $3 }' "$work/lists/uplan" |
  LC_ALL=C sort -u | awk -v cdn="$cdn" '{ printf "url = \"%s/chunks/%s/%s\"\noutput = \"parts/%s\"\n", cdn, substr($1, 1, 2), $1, $1 }' |
  split -l 128 -d -a 4 - "$work/lists/ucurl."
for f in "$work/lists/ucurl".[0-9]*; do echo create-dirs >>"$f"; done
ls "$work/lists/ucurl".[0-9]* >"$work/lists/ucurl.all"
awk -F'\t' '
  $1 == "N" { d = $2; sub(/\/[^\/]*$/, "", d); if (d != $2) printf "mkdir -p \"%s\" && ", d
              n = split($3, ids, " "); printf "cat"; for (i = 1; i <= n; i++) printf " parts/%s", ids[i]; printf " > \"%s\"\n", $2 }
  $1 == "C" { printf "dd if=parts/%s of=\"%s\" bs=1M oflag=seek_bytes seek=%s conv=notrunc status=none\n", $3, $2, $4 }
  $1 == "T" { printf "truncate -s %s \"%s\"\n", $3, $2 }' "$work/lists/uplan" >"$work/lists/ubuild"
split_list "$work/lists/ubuild" $((cores * 8))
sed 's/^/rm -f "/; s/$/"/' "$work/lists/removed" >"$work/lists/uremove.sh"

# The work folder as the roads' shell reads it, whatever it is named.
w="$(printf %q "$work")"
hand_chunk_install="cd $w/hand && mkdir -p tree parts && xargs -P8 -n1 curl -s -f -K < $w/lists/curl.all &&
  sh $w/lists/cat.sh && rm -rf parts && cd tree && xargs -P8 -n1 md5sum -c --quiet < $w/lists/sum.all && sync -f ."
hand_verify() { echo "cd $(printf %q "$1") && xargs -P$cores -n1 md5sum -c --quiet < $w/lists/$2.all"; }
hand_chunk_update="cd $w/hand/tree && mkdir -p parts && xargs -P8 -n1 curl -s -f -K < $w/lists/ucurl.all &&
  xargs -P$cores -n1 sh < $w/lists/ubuild.all && rm -rf parts && sh $w/lists/uremove.sh &&
  xargs -P8 -n1 md5sum -c --quiet < $w/lists/usum.all && sync -f ."
if [ "$only" != chunk ]; then
hand_package_install="cd $w/phand && mkdir tree && cd tree && curl -s -f -o ../game.7z $cdn/pkg/game_1.0.7z &&
  echo '$(jq -r .md5 <<<"$pkg10")  ../game.7z' | md5sum -c --quiet && 7zz x -y -bd ../game.7z > /dev/null && rm ../game.7z &&
  xargs -P$cores -n1 md5sum -c --quiet < $w/lists/sum.all && sync -f ."
hand_package_update="cd $w/phand/tree && curl -s -f -o ../patch.7z $cdn/pkg/game_1.0_1.1.7z &&
  echo '$(jq -r .md5 <<<"$patch")  ../patch.7z' | md5sum -c --quiet && 7zz x -y -bd ../patch.7z > /dev/null && rm ../patch.7z deletefiles.txt &&
  sh $w/lists/uremove.sh && xargs -P$cores -n1 md5sum -c --quiet < $w/lists/usum.all && sync -f ."
fi
mkdir -p "$work/hand" "$work/phand"

# ---- the rounds ----

declare -A ratios job_times hand_times memory
record() {
  ratios[$1]+="$(awk -v j="$job_s" -v h="$hand_s" 'BEGIN { printf "%.3f", j / h }') "
  job_times[$1]+="$job_s " hand_times[$1]+="$hand_s " memory[$1]+="$((job_kib / 1024)) "
}
# pair NAME ROUND JOB HAND: the job (a function) and the hand road (a shell
# text), the job first in odd rounds.
pair() {
  sync
  if [ $(($2 % 2)) = 1 ]; then "$3"; sync; hand "$4"; else hand "$4"; sync; "$3"; fi
  record "$1"
  say "round $2 $1: QLT $job_s s ($((job_kib / 1024)) MiB), by hand $hand_s s"
}

chunk_install() { qlt_job chunk-install bench_chunk "StartDownload $(start_request bench_chunk)
wait updateDownloadStatus \"status\":\"success\""; }
chunk_verify() { qlt_job chunk-verify bench_chunk 'RepairGame {"gameSlug":"bench_chunk"}
wait updateDownloadStatus "status":"success"'; }
chunk_verify_sse2() {
  export NR_MD5_LANES=sse2
  chunk_verify
  unset NR_MD5_LANES
}
chunk_update() { qlt_job chunk-update bench_chunk "wait checkGameUpdate \"gameSlug\":\"bench_chunk\"
StartDownload $(start_request bench_chunk)
wait updateDownloadStatus \"status\":\"success\""; }
package_install() { qlt_job package-install bench_pkg "StartDownload $(start_request bench_pkg)
wait updateDownloadStatus \"status\":\"success\""; }
package_verify() { qlt_job package-verify bench_pkg 'RepairGame {"gameSlug":"bench_pkg"}
wait updateDownloadStatus "status":"success"'; }
package_update() { qlt_job package-update bench_pkg "wait checkGameUpdate \"gameSlug\":\"bench_pkg\"
StartDownload $(start_request bench_pkg)
wait updateDownloadStatus \"status\":\"success\""; }

say "QLT $(basename "$qlt"), nginx on $cdn, $rounds rounds on $cores cores ($(taskset -pc $$ 2>/dev/null | sed 's/.*: //'))"
for r in $(seq 1 "$rounds"); do
  if [ "$only" != package ]; then
    publish_chunk 1.0
    # The hand road's last tree goes before its timed part, as the job's
    # uninstall does.
    rm -rf "$work/hand/tree" "$work/hand/parts"
    pair chunk_install "$r" chunk_install "$hand_chunk_install"
    checked "$games/bench_chunk" "$work/lists/v1.md5"
    # The first check after a download trusts the files it built: a user's
    # check is the one after it.
    chunk_verify >/dev/null
    pair chunk_verify "$r" chunk_verify "$(hand_verify "$games/bench_chunk" sum)"
    pair chunk_verify_no_avx2 "$r" chunk_verify_sse2 "$(hand_verify "$games/bench_chunk" sum)"
    publish_chunk 1.1
    pair chunk_update "$r" chunk_update "$hand_chunk_update"
    checked "$games/bench_chunk" "$work/lists/v2.md5"
    checked "$work/hand/tree" "$work/lists/v2.md5"
    uninstall bench_chunk
  fi
  if [ "$only" != chunk ]; then
    publish_package 1.0
    rm -rf "$work/phand/tree"
    pair package_install "$r" package_install "$hand_package_install"
    checked "$games/bench_pkg" "$work/lists/v1.md5"
    pair package_verify "$r" package_verify "$(hand_verify "$games/bench_pkg" sum)"
    publish_package 1.1
    pair package_update "$r" package_update "$hand_package_update"
    checked "$games/bench_pkg" "$work/lists/v2.md5"
    checked "$work/phand/tree" "$work/lists/v2.md5"
    uninstall bench_pkg
  fi
done

# min / median / max of a list of numbers.
spread() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk -v f="${2:-%.2f}" '{ v[NR] = $1 } END {
  printf f " / " f " / " f, v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'; }
echo
say "$(mb "$bytes") in $files files, $rounds rounds; job / hand road min / median / max, times in s, most memory of QLT in MiB"
printf '| %-22s | %-18s | %-24s | %-24s | %-16s |\n' "job" "job / hand road" "QLT (s)" "by hand (s)" "most memory"
for name in "${jobs_measured[@]}"; do
  [ -n "${ratios[$name]:-}" ] || continue
  printf '| %-22s | %-18s | %-24s | %-24s | %-16s |\n' "${name//_/ }" "$(spread "${ratios[$name]}")" \
    "$(spread "${job_times[$name]}")" "$(spread "${hand_times[$name]}")" "$(spread "${memory[$name]}" %.0f)"
done
