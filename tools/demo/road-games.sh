#!/usr/bin/env bash
# road-games.sh: the games' part of the demo road. QLT, driven by scripts of
# the game core's calls, lists two demo games from a loopback
# game-information API, installs game A in chunk mode and game B in package
# mode, launches A, updates B with a patch package and A to its branch's next
# version, repairs a damaged file of each and uninstalls both. After each install, update and repair every file
# of the game is checked with md5sum against the tree the demo packed.
#
#   road-games.sh prepare --bin BIN --work DIR --base URL [--small] [--cache CACHE]
#       Builds the games' content under DIR (or takes it from CACHE) and writes DIR/routes.json (a JSON
#       array of routes for nr-testserver), DIR/folders.txt (PREFIX=PATH lines
#       for its --folder) and DIR/app-config.json (the configuration keys QLT
#       needs to reach the game-information API at URL).
#   road-games.sh run STEP --bin BIN --work DIR --base URL --qlt VERSION_DIR
#       STEP: install, launch, patch, repair, resume (road-resume.sh) or uninstall. Runs QLT.exe of
#       VERSION_DIR in the environment the caller exported (NR_PLATFORM_ROOT,
#       HOME, XDG_* folders, TMPDIR); its output and log slices go to
#       DIR/logs. Exit status 1 with a line naming the failure.
#   road-games.sh standalone [--bin BIN] [--small] [--keep] [--break STEP] [--cache CACHE]
#       The whole part on a fresh root of its own: installs QLT, serves the
#       content from nr-testserver, prepares and runs every step. --break
#       install or patch takes the package that step needs off the server
#       first, to show that the run stops at that step.
#   road-games.sh content --bin BIN --cache CACHE [--small]
#       Only makes the content in CACHE, if it is not there yet.
#
# CACHE holds the content once, keyed by what makes it (the recipe below,
# the size, the packing programs, 7-Zip's version): the content does not
# depend on the server's address, so runs of one build share it.
#
# The server answers of the game-information API: every path is a route but
# /api/getGamePackages, a file in DIR/api served through folders.txt, since
# the patch step changes it. Games go to <application root>/games/<slug>,
# the product's default game folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/machine.sh"
source "$here/road-resume.sh"
top="$(cd "$here/../.." && pwd)"

usage() {
  cat <<'EOF'
usage: road-games.sh prepare --bin BIN --work DIR --base URL [--small] [--cache CACHE]
       road-games.sh run install|launch|patch|repair|resume|uninstall --bin BIN --work DIR --base URL --qlt VERSION_DIR
       road-games.sh standalone [--bin BIN] [--small] [--keep] [--break install|patch] [--cache CACHE]
       road-games.sh content --bin BIN --cache CACHE [--small]
EOF
}
usage_error() {
  echo "road-games.sh: $*" >&2
  usage >&2
  exit 64
}

all_args=("$@")
mode="${1:-}"
[ -n "$mode" ] || usage_error "no mode"
shift
case "$mode" in
  -h | --help) usage; exit 0 ;;
  prepare | standalone | content) ;;
  run)
    step="${1:-}"
    [ -n "$step" ] || usage_error "run needs a step"
    shift
    case "$step" in install | launch | patch | repair | resume | uninstall) ;; *) usage_error "unknown step '$step'" ;; esac
    ;;
  *) usage_error "unknown mode '$mode'" ;;
esac
bin="$top/build/default/bin" work="" base="" qlt="" small=0 keep=0 broken="" cache="" placed=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bin | --work | --base | --qlt | --cache)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      case "$1" in --bin) bin="$2" ;; --work) work="$2" ;; --base) base="${2%/}" ;; --qlt) qlt="$2" ;; --cache) cache="$2" ;; esac
      shift 2
      ;;
    --small) small=1; shift ;;
    --keep) keep=1; shift ;;
    --break)
      [ $# -ge 2 ] || usage_error "--break needs a step"
      case "$2" in install | patch) broken="$2" ;; *) usage_error "--break: install or patch, not '$2'" ;; esac
      shift 2
      ;;
    *) usage_error "unexpected argument '$1'" ;;
  esac
done
bin="$(cd "$bin" 2>/dev/null && pwd)" || usage_error "--bin: no such folder"

# ---- output ----

say() { echo "games: $*"; }
# The reason on standard error, with the log to read; ends the step.
fail() {
  echo "games: FAILED: $*" >&2
  [ -n "${qlt_log_slice:-}" ] && [ -f "$qlt_log_slice" ] && echo "games: QLT's log of the step: $qlt_log_slice" >&2
  exit 1
}
# "S s (R MB/s)" for $1 bytes in $2 seconds.
rate() { awk -v b="$1" -v t="$2" 'BEGIN { if (t < 0.001) t = 0.001; printf "%.1f s (%.1f MB/s)", t, b / 1048576 / t }'; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

need() {
  for program in "$@"; do
    [ -x "$bin/$program" ] || fail "$bin/$program is missing (build first)"
  done
}

# ---- the demo's games ----

slug_a=game_a slug_b=game_b
exe_a=game_a.exe exe_b=game_b.exe
package_a=demo-game-a branch_a=main version_a=1.0.0 version_a2=2.0.0
version_b1=1.0.0 version_b2=2.0.0

game_map() {
  printf 'SetGameIdMap {"games":[{"gameSlug":"%s","gameId":"2001","gameExeName":"%s"},{"gameSlug":"%s","gameId":"2002","gameExeName":"%s"}]}\n' \
    "$slug_a" "$exe_a" "$slug_b" "$exe_b"
}

# Writes $3 bytes of random data to $1/$2.
random_file() { head -c "$3" /dev/urandom >"$1/$2"; }

# The file list of a package: one JSON line per file of the tree $1 (a few
# programs for the whole tree: each start counts on a busy machine).
write_manifest() {
  local dir="$1" list
  rm -f "$dir/pkg_manifest"
  list="$(mktemp "${TMPDIR:-/tmp}/manifest.XXXXXX")"
  (cd "$dir" && find . -type f -printf '%P\n' | LC_ALL=C sort >"$list" &&
    paste -d' ' <(xargs -r -a "$list" md5sum) <(xargs -r -a "$list" stat -c %s)) |
    awk '{ printf "{\"remoteName\":\"%s\",\"md5\":\"%s\",\"fileSize\":%s}\n", $2, $1, $3 }' >"$list.json" ||
    fail "no file list of $dir"
  mv "$list.json" "$dir/pkg_manifest"
  rm -f "$list"
}

# Packs the tree $1 into the 7-Zip file $2 (stored: the content is random);
# prints the package entry of the answer for the URL $3.
pack_7z() {
  local dir="$1" archive="$2" url="$3"
  rm -f "$archive"
  (cd "$dir" && 7z a -t7z -mx=0 -bd "$archive" . >"$work/logs/7z.out" 2>&1) || fail "7z could not pack $dir (see $work/logs/7z.out)"
  jq -cn --arg url "$url" --arg md5 "$(md5sum <"$archive" | cut -c1-32)" --argjson size "$(stat -c %s "$archive")" \
    --argjson unpacked "$(tree_bytes "$dir")" '{url: $url, md5: $md5, size: $size, decompressed_size: $unpacked}'
}

# The answer of /api/getGamePackages with game B at version $1.
packages_answer() {
  local latest="$1" res="$base/games/res/$slug_b"
  if [ "$latest" = "$version_b1" ]; then
    jq -cn --arg slug "$slug_b" --arg v "$version_b1" --arg res "$res/$version_b1" --argjson pkg "$(cat "$work/pkg-b1.json")" \
      '{retcode: 0, message: "", data: {game_packages: [{game: {slug: $slug},
        main: {major: {version: $v, res_list_url: $res, game_pkgs: [$pkg], audio_pkgs: []}, patches: []}}]}}'
  else
    jq -cn --arg slug "$slug_b" --arg v "$version_b2" --arg old "$version_b1" --arg res "$res/$version_b2" \
      --argjson pkg "$(cat "$work/pkg-b2.json")" --argjson patch "$(cat "$work/pkg-patch.json")" \
      '{retcode: 0, message: "", data: {game_packages: [{game: {slug: $slug},
        main: {major: {version: $v, res_list_url: $res, game_pkgs: [$pkg], audio_pkgs: []},
               patches: [{version: $old, game_pkgs: [$patch], audio_pkgs: []}]}}]}}'
  fi
}

# Serves B's packages of version $1 from now on.
publish_b() {
  packages_answer "$1" >"$work/api/.getGamePackages"
  mv "$work/api/.getGamePackages" "$work/api/getGamePackages"
}

# Serves A's version $1 from now on: the branch's tag in the answer of
# /api/getGameBranches and, for version 2, its manifest and chunks in the
# content tree (each file replaced by a new one: the tree's files may be
# links to the cache's).
publish_a() {
  if [ "$1" = "$version_a2" ]; then
    cp -rln "$work/cdn-a2/chunks/." "$work/cdn/chunks/" 2>/dev/null || cp -rn "$work/cdn-a2/chunks/." "$work/cdn/chunks/" ||
      fail "could not publish the chunks of $slug_a $1"
    local m
    while IFS= read -r m; do
      cp "$work/cdn-a2/$m" "$work/cdn/$m.new" && mv "$work/cdn/$m.new" "$work/cdn/$m" || fail "could not publish $m"
    done < <(cd "$work/cdn-a2" && find manifest -type f)
  fi
  jq -cn --arg a "$slug_a" --arg pa "$package_a" --arg br "$branch_a" --arg pw "$password_a" --arg v "$1" \
    '{retcode: 0, message: "", data: {game_branches: [{game: {slug: $a}, main: {branch: $br, package_id: $pa, password: $pw, tag: $v}}]}}' \
    >"$work/api/.getGameBranches"
  mv "$work/api/.getGameBranches" "$work/api/getGameBranches"
}

# The tree of the version of A the server gives.
tree_a() {
  if grep -qF "\"tag\":\"$version_a2\"" "$work/api/getGameBranches"; then echo "$work/src/a2"; else echo "$work/src/a"; fi
}

# Writes DIR/routes.json, the routes of the game-information API (besides
# the packages and branches files), and DIR/folders.txt; neither depends on
# the address.
write_routes() {
  local empty='{"retcode":0,"message":"","data":{}}'
  jq -n --arg a "$slug_a" --arg b "$slug_b" --arg ea "$exe_a" --arg eb "$exe_b" --argjson empty "$empty" '[
      {method: "GET", path: "/api/getGameConfigs", json: {retcode: 0, message: "", data: {launch_configs: [
        {game: {slug: $a}, exe_file_name: $ea, default_download_mode: "DOWNLOAD_MODE_CHUNK"},
        {game: {slug: $b}, exe_file_name: $eb, default_download_mode: "DOWNLOAD_MODE_FILE"}]}}},
      {method: "GET", path: "/api/getGamePlugins", json: $empty},
      {method: "GET", path: "/api/getGameChannelSDKs", json: $empty},
      {method: "GET", path: "/api/getGameDeprecatedFileConfigs", json: $empty}]' >"$work/routes.json"
  {
    echo "/api/=$work/api"
    echo "/games/cdn/=$work/cdn"
    echo "/games/res/$slug_b/$version_b1/=$work/src/b1"
    echo "/games/res/$slug_b/$version_b2/=$work/src/b2"
  } >"$work/folders.txt"
}

# make_content DIR: the games' content in DIR, none of it depending on the
# server's address: the trees (src/), the chunk store and the packages
# (cdn/), the patch's tree (patch-b/), the chunk branch's password
# (password-a) and the package entries (pkg-*.json, with @BASE@ for the
# address).
make_content() {
  local work="$1" password_a
  rm -rf "$work/src" "$work/cdn" "$work/cdn-a2" "$work/patch-b"
  mkdir -p "$work/src" "$work/cdn/packages" "$work/logs"
  password_a="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  printf '%s\n' "$password_a" >"$work/password-a"

  # Sizes in units of 1 MiB (games of about 150 MB and 100 MB), or of
  # 24 KiB with --small (a few MB).
  local unit=1048576 chunk=1048576
  if [ "$small" = 1 ]; then unit=24576 chunk=65536; fi

  # Game A: the demo's game program and its data.
  local a="$work/src/a"
  mkdir -p "$a/data/textures" "$a/data/voice"
  cp "$bin/launch_game_helper" "$a/$exe_a"
  random_file "$a" data/level1.pak $((64 * unit))
  random_file "$a" data/level2.pak $((48 * unit))
  random_file "$a" data/textures/atlas.pak $((32 * unit))
  random_file "$a" data/voice/en.bank $((6 * unit))
  printf 'demo game A\n' >"$a/readme.txt"
  printf 'extras of version 1\n' >"$a/data/extras"
  "$bin/nr-lattix-pack" --source "$a" --out "$work/cdn" --package "$package_a" --branch "$branch_a" \
    --version "$version_a" --password "$password_a" --chunk-size "$chunk" >"$work/logs/lattix-pack.out" 2>&1 ||
    fail "nr-lattix-pack could not pack game A (see $work/logs/lattix-pack.out)"

  # Version 2 of A on the same branch, packed beside (cdn-a2/; the patch
  # step publishes it): a part of level2.pak and readme.txt change, a voice
  # bank is added and the file data/extras becomes a folder.
  local a2="$work/src/a2"
  cp -r "$a" "$a2"
  head -c $((chunk / 2)) /dev/urandom |
    dd of="$a2/data/level2.pak" bs=$((chunk / 2)) count=1 iflag=fullblock oflag=seek_bytes seek=$((8 * unit)) conv=notrunc status=none
  printf 'demo game A, version 2\n' >"$a2/readme.txt"
  random_file "$a2" data/voice/fr.bank $((6 * unit))
  rm "$a2/data/extras"
  mkdir -p "$a2/data/extras"
  printf 'extras of version 2\n' >"$a2/data/extras/notes.txt"
  "$bin/nr-lattix-pack" --source "$a2" --out "$work/cdn-a2" --package "$package_a" --branch "$branch_a" \
    --version "$version_a2" --password "$password_a" --chunk-size "$chunk" >"$work/logs/lattix-pack-2.out" 2>&1 ||
    fail "nr-lattix-pack could not pack version 2 of game A (see $work/logs/lattix-pack-2.out)"
  cp "$(find "$work/cdn/manifest" -name '*.json' | head -n 1)" "$work/cdn-a2/previous-manifest.json"

  # Game B, version 1.
  local b1="$work/src/b1" b2="$work/src/b2" patch="$work/patch-b"
  mkdir -p "$b1/data/maps"
  cp "$bin/launch_game_helper" "$b1/$exe_b"
  random_file "$b1" data/world.pak $((60 * unit))
  random_file "$b1" data/music.pak $((24 * unit))
  random_file "$b1" data/intro.video $((8 * unit))
  printf 'quality=high\nlanguage=en\n' >"$b1/data/options.txt"
  local map
  for map in 1 2 3 4 5 6 7 8; do random_file "$b1" "data/maps/map0$map.dat" $((unit / 16)); done
  write_manifest "$b1"
  pack_7z "$b1" "$work/cdn/packages/${slug_b}_$version_b1.7z" "@BASE@/games/cdn/packages/${slug_b}_$version_b1.7z" \
    >"$work/pkg-b1.json"

  # Version 2: world.pak changes in three places and grows, options.txt
  # changes, dlc.pak is added and intro.video goes.
  cp -r "$b1" "$b2"
  local size=$((60 * unit)) at
  for at in $((size / 10)) $((size / 2)) $((size * 9 / 10)); do
    head -c $((size / 300)) /dev/urandom |
      dd of="$b2/data/world.pak" bs=$((size / 300)) count=1 iflag=fullblock oflag=seek_bytes seek="$at" conv=notrunc status=none
  done
  head -c $((size / 100)) /dev/urandom >>"$b2/data/world.pak"
  printf 'quality=high\nlanguage=en\nhdr=on\n' >"$b2/data/options.txt"
  random_file "$b2" data/dlc.pak $((4 * unit))
  rm "$b2/data/intro.video"
  write_manifest "$b2"
  pack_7z "$b2" "$work/cdn/packages/${slug_b}_$version_b2.7z" "@BASE@/games/cdn/packages/${slug_b}_$version_b2.7z" \
    >"$work/pkg-b2.json"

  # The patch package: the new file list, the changed and added files, a
  # binary patch of world.pak with its list, and the delete list.
  mkdir -p "$patch/data"
  cp "$b2/pkg_manifest" "$patch/"
  cp "$b2/data/options.txt" "$b2/data/dlc.pak" "$patch/data/"
  "$bin/mkpatch" "$b1/data/world.pak" "$b2/data/world.pak" "$patch/data/world.pak.hdiff" >"$work/logs/mkpatch.out" 2>&1 ||
    fail "mkpatch could not make the patch of world.pak (see $work/logs/mkpatch.out)"
  printf '{"remoteName":"data/world.pak"}\n' >"$patch/patchfiles.txt"
  printf 'data/intro.video\n' >"$patch/deletefiles.txt"
  pack_7z "$patch" "$work/cdn/packages/${slug_b}_${version_b1}_$version_b2.7z" \
    "@BASE@/games/cdn/packages/${slug_b}_${version_b1}_$version_b2.7z" >"$work/pkg-patch.json"
}

# The key of the content: what makes it (the functions above, the size, the
# programs that pack it and 7-Zip's version).
content_key() {
  {
    declare -f make_content random_file write_manifest pack_7z
    echo "small=$small"
    md5sum <"$bin/launch_game_helper"
    md5sum <"$bin/nr-lattix-pack"
    md5sum <"$bin/mkpatch"
    7z i 2>/dev/null | sed -n 1,3p
  } | md5sum | cut -c1-16
}

# place_content: the content in $work, from the cache folder $cache when
# one is given (made there first when it is not there yet), else made in
# $work. The cache entry is made beside and renamed into place, so a
# preparation killed half way leaves no half entry; other entries (of
# older programs or recipes) go.
place_content() {
  [ -n "$cache" ] || { make_content "$work"; return; }
  local key entry made=""
  mkdir -p "$cache"
  cache="$(cd "$cache" && pwd)"
  # What a killed preparation left half made goes.
  local half
  for half in "$cache"/.new.*; do
    [ -d "$half" ] && ! kill -0 "${half##*.}" 2>/dev/null && rm -rf "$half"
  done
  key="$(content_key)"
  entry="$cache/$key"
  if [ ! -f "$entry/complete" ]; then
    made="$cache/.new.$key.$$"
    rm -rf "$made"
    mkdir -p "$made"
    make_content "$made"
    rm -rf "$made/logs"
    : >"$made/complete"
    # A parallel preparation may have won: its entry is as good as ours.
    mv -T "$made" "$entry" 2>/dev/null || rm -rf "$made"
    find "$cache" -mindepth 1 -maxdepth 1 ! -name "$key" ! -name '.new.*' -exec rm -rf {} +
  fi
  [ -f "$entry/complete" ] || fail "no complete content in $entry"
  rm -rf "$work/src" "$work/cdn" "$work/cdn-a2" "$work/patch-b"
  # Hard links where the cache lies on the same file system: nothing of a
  # run writes into these files, and removing one leaves the cache's.
  local item
  for item in src cdn cdn-a2 patch-b password-a pkg-b1.json pkg-b2.json pkg-patch.json; do
    cp -al "$entry/$item" "$work/" 2>/dev/null || cp -r "$entry/$item" "$work/" || fail "could not copy $entry/$item"
  done
  say "content from the cache $entry${made:+ (made now)}"
}

prepare() {
  [ -n "$work" ] || usage_error "prepare needs --work"
  [ -n "$base" ] || usage_error "prepare needs --base"
  need nr-lattix-pack mkpatch launch_game_helper
  command -v 7z >/dev/null || fail "7z is missing (tools/ci/setup.sh installs it)"
  command -v jq >/dev/null || fail "jq is missing (tools/ci/setup.sh installs it)"
  local started
  started="$(now)"
  mkdir -p "$work"
  work="$(cd "$work" && pwd)"
  rm -rf "$work/api"
  mkdir -p "$work/api" "$work/logs"
  [ "$placed" = 1 ] || place_content
  load_password
  # The package entries with the server's address.
  local pkg
  for pkg in b1 b2 patch; do
    sed "s|@BASE@|$base|" "$work/pkg-$pkg.json" >"$work/pkg-$pkg.json.new" && mv "$work/pkg-$pkg.json.new" "$work/pkg-$pkg.json"
  done
  publish_b "$version_b1"
  publish_a "$version_a"

  write_routes
  jq -n --arg url "$base/" '{App: {WebApiBaseUrl: $url}}' >"$work/app-config.json"

  say "prepared game A ($(mb "$(tree_bytes "$work/src/a")"), $(tree_files "$work/src/a") files, chunks by nr-lattix-pack)," \
    "game B $version_b1 ($(mb "$(stat -c %s "$work/cdn/packages/${slug_b}_$version_b1.7z")") 7-Zip package)," \
    "$version_b2 and its patch ($(mb "$(stat -c %s "$work/cdn/packages/${slug_b}_${version_b1}_$version_b2.7z")"))" \
    "in $(elapsed "$started") s"
}

# The chunk branch's password: made once per work folder.
password_a=""
load_password() {
  if [ -f "$work/password-a" ]; then
    password_a="$(cat "$work/password-a")"
  else
    password_a="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
    printf '%s\n' "$password_a" >"$work/password-a"
  fi
}

# ---- running QLT ----

# Prints the download status events of the log slice $1 not read yet as
# progress lines, at most one per 20 % of each step (status) of a game.
progress_lines() {
  local slice="$1" state="$work/progress.state"
  awk -v state="$state" '
    BEGIN { from = 1; if ((getline line < state) > 0) from = line
            while ((getline line < state) > 0) { split(line, f, " "); shown[f[1]] = f[2] } close(state) }
    NR < from { next }
    /Launcher event: updateDownloadStatus / {
      s = $0; sub(/.*Launcher event: updateDownloadStatus /, "", s)
      slug = s; sub(/.*"gameSlug":"/, "", slug); sub(/".*/, "", slug)
      st = s; sub(/.*"status":"/, "", st); sub(/".*/, "", st)
      ty = s; sub(/.*"type":"/, "", ty); sub(/".*/, "", ty)
      p = s; sub(/.*"percent":/, "", p); sub(/[,}].*/, "", p)
      done = s; sub(/.*"processedBytes":"/, "", done); sub(/".*/, "", done)
      total = s; sub(/.*"totalBytes":"/, "", total); sub(/".*/, "", total)
      chunks = index(s, "\"downloadMode\":\"chunk\"") > 0
      bucket = int(p / 20) * 20
      if (st == "failed") next
      key = slug "/" st
      if (!(key in shown) || bucket > shown[key]) {
        shown[key] = bucket
        if (st == "success")
          printf "games:   %s %s success\n", slug, ty
        else if (total + 0 > 0 && chunks)
          printf "games:   %s %s %s %3d%%  %d of %d chunks\n", slug, ty, st, p, done, total
        else if (total + 0 > 0)
          printf "games:   %s %s %s %3d%%  %.1f of %.1f MB\n", slug, ty, st, p, done / 1048576, total / 1048576
        else
          printf "games:   %s %s %s %3d%%\n", slug, ty, st, p
        fflush()
      }
    }
    END {
      print NR + 1 > state
      for (k in shown) print k, shown[k] > state
    }' "$slice"
}

# run_qlt NAME SCRIPT: runs QLT.exe with the script file; its output goes to
# DIR/logs/NAME.out, its new log lines to DIR/logs/NAME.log ($qlt_log_slice).
# Shows download progress while it runs; stops at once at a failed job.
run_qlt() {
  local name="$1" script="$2" log start status=0 pid failed
  log="$(qlt_log)"
  start=0
  [ -n "$log" ] && [ -f "$log" ] && start="$(wc -l <"$log")"
  qlt_log_slice="$work/logs/$name.log"
  : >"$qlt_log_slice"
  : >"$work/progress.state"
  (cd "$app_root" && exec "$qlt/QLT.exe" --script="$script" --script-wait-ms="$wait_ms") >"$work/logs/$name.out" 2>&1 &
  pid=$!
  qlt_pid=$pid
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.2
    [ -n "$log" ] && [ -f "$log" ] || log="$(qlt_log)"
    [ -n "$log" ] && [ -f "$log" ] && tail -n +$((start + 1)) "$log" >"$qlt_log_slice"
    progress_lines "$qlt_log_slice"
    failed="$(grep -F 'Launcher event: updateDownloadStatus' "$qlt_log_slice" | grep -F '"status":"failed"' | head -n 1 || true)"
    if [ -n "$failed" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      fail "$(echo "${failed#*updateDownloadStatus }" | jq -r '"the \(.type) of \(.gameSlug) failed with error \(.errorCode)"' 2>/dev/null)"
    fi
  done
  wait "$pid" || status=$?
  qlt_pid=""
  [ -n "$log" ] && [ -f "$log" ] || log="$(qlt_log)"
  [ -n "$log" ] && [ -f "$log" ] && tail -n +$((start + 1)) "$log" >"$qlt_log_slice"
  progress_lines "$qlt_log_slice"
  if [ "$status" != 0 ] && grep -q -F "App singleton exists" "$qlt_log_slice"; then
    fail "another QLT of this installation runs and took the script: stop it first"
  fi
  if [ "$status" != 0 ]; then
    local why
    why="$(grep -o 'Script failed: .*' "$qlt_log_slice" | head -n 1 || true)"
    fail "QLT ended its script with status $status${why:+: $why}"
  fi
  # Nothing but the loopback server: every address in the step's log is on it.
  local outside
  outside="$(grep -o 'https\?://[^/" ]*' "$qlt_log_slice" | sort -u | grep -v -x -F "$(echo "$base" | grep -o '^https\?://[^/]*')" | head -n 3 || true)"
  [ -z "$outside" ] || fail "QLT's log names addresses outside the loopback server: $(echo $outside)"
}

# The time from the step's log line holding $1 to the next one holding $2
# (and $3 when given).
log_seconds() { log_span "$qlt_log_slice" "$@"; }

# ---- checks ----

# verify NAME SOURCE FOLDER: every file of SOURCE is in FOLDER with the
# same MD5 (md5sum -c), and FOLDER holds no other file but the launcher's
# own: "config.ini" (its record of the game's version), in chunk mode the
# engine's folders "chunk" (state, blobs) and "staging", in package mode the
# platform's folder ".nr-package" (its records; no staging folder, no set-
# aside file and no package file left in it).
verify() {
  local name="$1" source="$2" folder="$3" list="$work/digests/$1.md5" extra
  mkdir -p "$work/digests"
  digests "$source" "$list"
  [ -d "$folder" ] || fail "$name: no folder $folder"
  (cd "$folder" && md5sum --quiet -c "$list") >"$work/logs/$name.md5check" 2>&1 ||
    fail "$name: md5sum -c found files that differ from the packed tree: $(head -n 3 "$work/logs/$name.md5check" | tr '\n' ' ')"
  if [ -d "$folder/.nr-package" ]; then
    extra="$(cd "$folder/.nr-package" && find . -mindepth 1 -maxdepth 1 \( -name 'unpack.*' -o -name 'patch.*' -o -name 'aside.*' \) -print;
      [ -d downloads ] && find downloads -mindepth 1 -print)"
    [ -z "$extra" ] || fail "$name: the platform's folder holds what a job left: $(echo "$extra" | head -n 5 | tr '\n' ' ')"
  fi
  extra="$(cd "$folder" && find . ! -type d ! -path ./config.ini ! -path './chunk/*' ! -path './staging/*' ! -path './.nr-package/*' -print |
    LC_ALL=C sort | comm -23 - <(sed 's/^[0-9a-f]*  //' "$list" | LC_ALL=C sort))"
  [ -z "$extra" ] || fail "$name: files that are not in the packed tree: $(echo "$extra" | head -n 5 | tr '\n' ' ')"
  echo "md5sum -c: $(wc -l <"$list") files OK, no other file"
}

# Processes whose program is $1 (one find for all of them: a program per
# process of the machine takes minutes on a busy one).
processes_of() {
  local target
  target="$(printf '%s' "$1" | sed 's/[][*?\\]/\\&/g')"
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$target" 2>/dev/null | sed 's|^/proc/\([0-9]*\)/exe$|\1|' || true
}

# ---- the steps ----

setup_run() {
  [ -n "$work" ] || usage_error "run needs --work"
  [ -n "$base" ] || usage_error "run needs --base"
  [ -n "$qlt" ] || usage_error "run needs --qlt"
  [ -x "$qlt/QLT.exe" ] || fail "no QLT.exe in $qlt"
  for var in NR_PLATFORM_ROOT HOME XDG_DATA_HOME; do
    [ -n "${!var:-}" ] || fail "$var is not set: run it in the road's environment"
  done
  work="$(cd "$work" && pwd)" qlt="$(cd "$qlt" && pwd)"
  local program
  for program in hpatchz nr-taskkill; do
    [ -x "$qlt/$program" ] || [ -x "$NR_PLATFORM_ROOT/bin/$program" ] ||
      fail "no $program beside QLT.exe in $qlt: the game core starts it by name"
  done
  [ -f "$work/folders.txt" ] || fail "$work is not prepared (road-games.sh prepare)"
  app_root="$(dirname "$qlt")"
  games="$app_root/games"
  wait_ms=60000
  mkdir -p "$work/logs" "$work/scripts"
}

# The games' information first: every run starts from it.
prologue() {
  game_map
  printf 'CheckGameUpdate %s\nwait updateGameInfo "gameSlug":"%s"\n' "$slug_a" "$slug_a" "$slug_b" "$slug_b"
}

# Writes the script NAME from standard input; prints its path.
script() {
  local file="$work/scripts/$1.script"
  { prologue; cat; } >"$file"
  echo "$file"
}

start_request() { jq -cn --arg s "$1" --arg p "$games/$1" '{gameSlug: $s, path: $p}'; }

# Whether the step's log holds a "success" status of the game $1 with $2.
succeeded_with() {
  grep -F 'Launcher event: updateDownloadStatus' "$qlt_log_slice" | grep -F "\"gameSlug\":\"$1\"" |
    grep -F '"status":"success"' | grep -F "$2" >/dev/null
}

# The figures of the job of $1 in the step's log: "<size>, <time> (<rate>)".
job_figures() {
  local slug="$1" bytes="$2" seconds
  seconds="$(log_seconds "Script call: $3 {\"gameSlug\":\"$slug\"" 'Launcher event: updateDownloadStatus' '"status":"success"')"
  echo "$(mb "$bytes") in $(rate "$bytes" "${seconds:-0}")"
}

step_install() {
  # The games as the API lists them; QLT's first start makes its modules
  # folder, where the chunk engine's content server is named.
  run_qlt list "$(script list </dev/null)"
  local slug info listed=()
  for slug in "$slug_a" "$slug_b"; do
    info="$(grep -F "Launcher event: updateGameInfo" "$qlt_log_slice" | grep -F "\"gameSlug\":\"$slug\"" | tail -n 1 || true)"
    [ -n "$info" ] || fail "no game information of $slug arrived"
    listed+=("$slug: $(echo "${info#*updateGameInfo }" | jq -r .status)")
  done
  say "listed 2 games from the game-information API (${listed[0]}, ${listed[1]});" \
    "$slug_a $version_a comes in chunk mode, $slug_b $version_b1 in package mode"
  local modules
  modules="$(dirname "$(dirname "$(qlt_log)")")/modules"
  [ -d "$modules" ] || fail "QLT made no modules folder ($modules)"
  jq -n --arg s "$base/games/cdn" '{server: $s}' >"$modules/lattix.json"

  run_qlt install "$(script install <<EOF
StartDownload $(start_request "$slug_a")
wait updateDownloadStatus "status":"success"
StartDownload $(start_request "$slug_b")
wait updateDownloadStatus "status":"success"
EOF
)"
  succeeded_with "$slug_a" '"downloadMode":"chunk"' || fail "$slug_a was not installed in chunk mode"
  succeeded_with "$slug_b" '"downloadMode":"file"' || fail "$slug_b was not installed in package mode"
  local check
  check="$(verify install-a "$work/src/a" "$games/$slug_a")"
  say "installed $slug_a (chunk mode): $(job_figures "$slug_a" "$(tree_bytes "$work/src/a")" StartDownload);" \
    "$check (not compared: config.ini, the launcher's record of the version, and chunk/, staging/, the chunk engine's state)"
  check="$(verify install-b "$work/src/b1" "$games/$slug_b")"
  say "installed $slug_b $version_b1 (package mode):" \
    "$(job_figures "$slug_b" "$(jq .size "$work/pkg-b1.json")" StartDownload); $check (not compared: config.ini, the launcher's record of the version, and .nr-package/, the platform's records)"
}

step_launch() {
  local exe pids
  exe="$(readlink -f "$games/$slug_a/$exe_a")"
  [ -f "$exe" ] || fail "$slug_a is not installed"
  [ -z "$(processes_of "$exe")" ] || fail "$exe_a runs already"
  run_qlt launch "$(script launch <<EOF
LaunchGame {"gameSlug":"$slug_a"}
wait updateGamePlayStatus {"gameSlug":"$slug_a","status":"running"}
forget
StopGame {"gameSlug":"$slug_a"}
wait updateGamePlayStatus {"gameSlug":"$slug_a","status":"stopped"}
EOF
)"
  grep -F 'Script result: LaunchGame' "$qlt_log_slice" | grep -F '"result":"success"' >/dev/null ||
    fail "LaunchGame did not succeed: $(grep -F 'Script result: LaunchGame' "$qlt_log_slice" | head -n 1)"
  # Order of the events: "running" after the launch, "stopped" after the stop.
  awk -v slug="$slug_a" '
    /Script call: LaunchGame/ { phase = 1 } /Script call: StopGame/ { phase = 2 }
    /Launcher event: updateGamePlayStatus / && index($0, "\"gameSlug\":\"" slug "\"") {
      if (/"status":"running"/ && phase == 1) running = 1
      if (/"status":"stopped"/ && phase == 2 && running) stopped = 1
    }
    END { exit !(running && stopped) }' "$qlt_log_slice" ||
    fail "no \"running\" event after the launch and \"stopped\" after the stop"
  pids="$(processes_of "$exe")"
  [ -z "$pids" ] || fail "$exe_a still runs after StopGame (process $pids)"
  local seconds
  seconds="$(log_seconds 'Script call: LaunchGame' 'Script event arrived: updateGamePlayStatus')"
  say "launched $slug_a: $exe_a \"running\" after ${seconds:-?} s, then StopGame: \"stopped\", no process left"
}

step_patch() {
  [ -f "$games/$slug_b/$exe_b" ] || fail "$slug_b is not installed"
  publish_b "$version_b2"
  run_qlt patch "$(script patch <<EOF
wait checkGameUpdate "gameSlug":"$slug_b"
StartDownload $(start_request "$slug_b")
wait updateDownloadStatus "status":"success"
EOF
)"
  succeeded_with "$slug_b" '"type":"update"' || fail "the job of $slug_b was no update"
  # What the host was told before the job: an update of the patch's size.
  local patch_size check told
  patch_size="$(jq .size "$work/pkg-patch.json")"
  told="$(awk '/Script call: StartDownload/ { exit } /Launcher event: checkGameUpdate / { print }' "$qlt_log_slice" |
    sed 's/.*Launcher event: checkGameUpdate //' | jq -r --arg s "$slug_b" 'select(.gameSlug == $s) | "\(.status) \(.packageSize)"' |
    tail -n 1)"
  [ "$told" = "need_update $patch_size" ] ||
    fail "before the update QLT told \"${told:-nothing}\" of $slug_b, not need_update with the patch's $patch_size bytes"
  check="$(verify patch-b "$work/src/b2" "$games/$slug_b")"
  say "updated $slug_b $version_b1 -> $version_b2 (QLT told need_update, $(mb "$patch_size") to fetch)" \
    "with a patch package: $(job_figures "$slug_b" "$patch_size" StartDownload)" \
    "(1 binary patch, 1 file deleted, 2 files new or replaced); $check (not compared: config.ini, .nr-package/)"

  # Game A: its branch's next version, built by the chunk engine beside the
  # installed files and switched in once every file is checked. It fetches
  # the chunks new in that version, each once; the rest it takes from the
  # installed files.
  [ -f "$games/$slug_a/$exe_a" ] || fail "$slug_a is not installed"
  local server_log before fetched new_chunks told_a
  server_log="$(resume_server_log)" || fail "no request log of the content server (NR_ROAD_SERVER_LOG)"
  before="$(wc -l <"$server_log")"
  publish_a "$version_a2"
  run_qlt patch-a "$(script patch-a <<EOF
wait checkGameUpdate "gameSlug":"$slug_a"
StartDownload $(start_request "$slug_a")
wait updateDownloadStatus "status":"success"
EOF
)"
  succeeded_with "$slug_a" '"downloadMode":"chunk"' || fail "the update of $slug_a did not succeed in chunk mode"
  told_a="$(awk '/Script call: StartDownload/ { exit } /Launcher event: checkGameUpdate / { print }' "$qlt_log_slice" |
    sed 's/.*Launcher event: checkGameUpdate //' | jq -r --arg s "$slug_a" 'select(.gameSlug == $s) | "\(.status) \(.packageSize)"' | tail -n 1)"
  [ "${told_a% *}" = need_update ] || fail "before the update QLT told \"${told_a:-nothing}\" of $slug_a, not need_update"
  sleep 0.3  # the server writes its log line after the answer
  fetched="$(resume_fetched "$server_log" $((before + 1)))"
  new_chunks="$(jq -n --slurpfile old "$work/cdn-a2/previous-manifest.json" \
    --slurpfile new "$(find "$work/cdn-a2/manifest" -name '*.json' | head -n 1)" \
    '([$old[0].depots[].files[].chunks[].id]) as $had | [$new[0].depots[].files[].chunks[].id | select(. as $i | $had | index($i) | not)] | unique | length')"
  set -- $fetched
  [ "$1" = "$new_chunks" ] || fail "the update of $slug_a fetched $1 chunks, not the $new_chunks new in $version_a2"
  [ "${told_a#* }" -ge "$2" ] 2>/dev/null || fail "QLT told ${told_a#* } bytes to fetch for $slug_a, less than the $2 fetched"
  check="$(verify patch-a "$work/src/a2" "$games/$slug_a")"
  say "updated $slug_a $version_a -> $version_a2 (QLT told need_update, $(mb "${told_a#* }") to fetch with its margin)" \
    "in chunk mode: fetched the $1 new chunks," \
    "$(mb "$2"), in $(log_seconds "Script call: StartDownload {\"gameSlug\":\"$slug_a\"" 'Launcher event: updateDownloadStatus' '"status":"success"') s" \
    "(a file changed in part, one replaced, one new, a file become a folder); $check (not compared: config.ini, chunk/, staging/)"
}

step_repair() {
  local target="$games/$slug_b/data/world.pak"
  [ -f "$target" ] || fail "$slug_b is not installed"
  # A run of bytes in the middle of the file overwritten.
  head -c 4096 /dev/zero | dd of="$target" bs=4096 seek=3 conv=notrunc status=none
  cmp -s "$target" "$work/src/b2/data/world.pak" && fail "the damage did not change data/world.pak"
  run_qlt repair "$(script repair <<EOF
RepairGame {"gameSlug":"$slug_b"}
wait updateDownloadStatus "status":"success"
EOF
)"
  succeeded_with "$slug_b" '"type":"repair"' || fail "the job of $slug_b was no repair"
  local check how
  check="$(verify repair-b "$work/src/b2" "$games/$slug_b")"
  how="found $(grep -o 'will repair [0-9]* files' "$qlt_log_slice" | head -n 1 | tr -dc 0-9 || true) bad file and fetched"
  if grep -q -F "need repair file exceed the limit" "$qlt_log_slice"; then how="$how the whole package"; else how="$how only that file"; fi
  say "repaired $slug_b: data/world.pak damaged (4 KB zeroed); RepairGame $how in" \
    "$(log_seconds "Script call: RepairGame" 'Launcher event: updateDownloadStatus' '"status":"success"') s; $check (not compared: config.ini, .nr-package/)"

  # Game A: a damaged chunk-mode file, repaired from its chunks.
  target="$games/$slug_a/data/level1.pak"
  [ -f "$target" ] || fail "$slug_a is not installed"
  head -c 4096 /dev/zero | dd of="$target" bs=4096 seek=3 conv=notrunc status=none
  cmp -s "$target" "$(tree_a)/data/level1.pak" && fail "the damage did not change data/level1.pak of $slug_a"
  run_qlt repair-a "$(script repair-a <<EOF
RepairGame {"gameSlug":"$slug_a"}
wait updateDownloadStatus "status":"success"
EOF
)"
  succeeded_with "$slug_a" '"downloadMode":"chunk"' || fail "the repair of $slug_a did not succeed in chunk mode"
  check="$(verify repair-a "$(tree_a)" "$games/$slug_a")"
  say "repaired $slug_a (chunk mode): data/level1.pak damaged (4 KB zeroed); RepairGame in" \
    "$(log_seconds "Script call: RepairGame" 'Launcher event: updateDownloadStatus' '"status":"success"') s; $check (not compared: config.ini, chunk/, staging/)"
}

step_uninstall() {
  local slug bytes line
  for slug in "$slug_a" "$slug_b"; do
    [ -d "$games/$slug" ] || fail "$slug is not installed"
  done
  bytes="$(tree_bytes "$games/$slug_a") $(tree_bytes "$games/$slug_b")"
  run_qlt uninstall "$(script uninstall <<EOF
UninstallGame {"gameSlug":"$slug_a","killProcess":true}
UninstallGame {"gameSlug":"$slug_b","killProcess":true}
sleep 200
EOF
)"
  for slug in "$slug_a" "$slug_b"; do
    line="$(grep -F "Script result: UninstallGame" "$qlt_log_slice" | grep -F "\"gameSlug\":\"$slug\"" | head -n 1 || true)"
    echo "$line" | grep -F '"result":"success"' >/dev/null || fail "UninstallGame $slug did not succeed: ${line:-no result}"
    [ ! -e "$games/$slug" ] || fail "$games/$slug is still there after UninstallGame"
  done
  rm -f "$(dirname "$(dirname "$(qlt_log)")")/modules/lattix.json"
  set -- $bytes
  say "uninstalled $slug_a ($(mb "$1")) and $slug_b ($(mb "$2")): both folders are gone"
}

# A QLT of the step still running when the step ends early is stopped.
qlt_pid=""
stop_qlt() {
  if [ -n "$qlt_pid" ] && kill -0 "$qlt_pid" 2>/dev/null; then
    kill -TERM "$qlt_pid" 2>/dev/null || true
    wait "$qlt_pid" 2>/dev/null || true
  fi
}

run_step() {
  trap stop_qlt EXIT
  trap_signals
  setup_run
  load_password
  "step_$step"
}

# ---- standalone ----

standalone() {
  need QLT nr-testserver nr-appconf nr-version nr-reg nr-lattix-pack mkpatch hpatchz nr-taskkill launch_game_helper
  guard_self "$bin" "${BASH_SOURCE[0]}" "${all_args[@]}"
  local root
  root="$(mktemp -d "${TMPDIR:-/tmp}/road-games.XXXXXX")"
  server_pid=""
  # shellcheck disable=SC2064
  trap "standalone_cleanup '$root'" EXIT
  trap_signals
  demo_machine "$root"
  work="$root/work"
  mkdir -p "$work/logs"

  # QLT in a version folder of an application root, as qlt-demo.sh installs
  # it, in the machine's program files (the stand-in of taskkill ends only
  # programs of the machine).
  local app="$NR_PLATFORM_ROOT/Program Files/Nerith"
  app_root="$app"
  install_qlt "$bin" "$app" || fail "could not install QLT in $app"

  # The server first, on a port it picks: its routes and folders do not
  # depend on its address, the content prepared below does.
  place_content
  placed=1
  load_password
  mkdir -p "$work/api"
  write_routes
  # The demo's other routes, then the games' (which replace the demo's
  # game-information answers), and the games' folders.
  jq -s '{routes: ([.[0].routes[] | select(.path | startswith("/api/getGame") | not)] + .[1])}' \
    "$here/routes.json" "$work/routes.json" >"$root/routes.json"
  local folders=()
  while IFS= read -r line; do folders+=(--folder "$line"); done <"$work/folders.txt"
  "$bin/nr-testserver" --routes "$root/routes.json" "${folders[@]}" >"$work/logs/server.log" 2>&1 &
  server_pid=$!
  local tries=0
  until grep -q "^listening " "$work/logs/server.log"; do
    kill -0 "$server_pid" 2>/dev/null || fail "the loopback server did not start: $(head -n 1 "$work/logs/server.log")"
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || fail "the loopback server did not start"
    sleep 0.05
  done
  base="$(sed -n 's/^listening //p' "$work/logs/server.log" | head -n 1)"
  base="${base%/}"
  trust_plain_http "$(echo "${base#http://}" | cut -d/ -f1)"  # the chunk engine's content server
  prepare

  pack_qlt_config "$bin" "$base" "$work/app-config.json" "$qlt/app.conf.dat" ||
    fail "nr-appconf could not pack the configuration (see $qlt/app.conf.dat.log)"
  mv "$qlt/app.conf.dat.log" "$work/logs/appconf.out"

  say "loopback server at $base, QLT $(basename "$qlt") in $qlt"

  # QLT's first start makes its config.ini and games folder, as the road's
  # launcher does before the games come.
  (cd "$app" && exec "$qlt/QLT.exe" --quit-after-init) >"$work/logs/first-start.out" 2>&1 ||
    fail "QLT's first start failed (see $work/logs/first-start.out)"
  # The machine's state before the games, to compare with after them.
  machine_state >"$work/state-before.txt"
  local started
  for step in install launch patch repair resume uninstall; do
    if [ "$step" = "$broken" ]; then
      if [ "$step" = install ]; then rm "$work/cdn/packages/${slug_b}_$version_b1.7z"; else rm "$work/cdn/packages/${slug_b}_${version_b1}_$version_b2.7z"; fi
      say "the package of step $step is taken off the server"
    fi
    started="$(now)"
    (run_step) || fail "step $step"
    say "step $step done in $(elapsed "$started") s"
  done
  machine_state >"$work/state-after.txt"
  diff "$work/state-before.txt" "$work/state-after.txt" >"$work/logs/state.diff" ||
    fail "the machine's state changed: $(head -n 5 "$work/logs/state.diff" | tr '\n' ' ')"
  [ ! -s "$NR_MESSAGEBOX_LOG" ] || fail "a message box was shown: $(cat "$NR_MESSAGEBOX_LOG")"
  say "the registry, the platform root and the application root are as before the games"
}

# The registry, the files of the platform root (the application root lies
# in it) with their digests, and the folders of the application root. Left
# out: the registry's own files (nr-reg dump shows it), QLT's logs, the
# stand-in programs' records of their calls (system/*.calls), and each
# game's registry key holding only an empty "GameInstallPath": the product's
# record that the game is gone, removed with the launcher's own key.
machine_state() {
  "$bin/nr-reg" dump | awk -v a="$slug_a" -v b="$slug_b" '
    function flush() { if (block != "" && !(gone && values == 1)) printf "%s", block; block = ""; values = 0; gone = 0 }
    /^HK/ { flush(); block = $0 "\n"; gone = $0 ~ ("\\\\(" a "|" b ")$"); next }
    /^    / { values++; if ($0 !~ /^    GameInstallPath +REG_SZ *$/) gone = 0 }
    { block = block $0 "\n" }
    END { flush() }'
  (cd "$NR_PLATFORM_ROOT" && find . \( -type f -o -type l \) ! -path './registry/*' ! -path '*/logs/*' \
    ! -path './system/*.calls' -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum)
  (cd "$app_root" && find . -type d | LC_ALL=C sort | sed 's/^/folder /')
}

standalone_cleanup() {
  local status=$? root="$1"
  trap - TERM INT HUP
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # A step's QLT and what it started (a game, the patch program) go too.
  [ "${NR_PLATFORM_ROOT:-}" = "$root/platform" ] && end_machine_processes
  if [ "$keep" = 1 ] || [ "$status" != 0 ]; then
    if [ "$keep" = 1 ]; then echo "games: files kept in $root"; else echo "games: logs in $root/work/logs" >&2; fi
  else
    rm -rf "$root"
  fi
  exit "$status"
}

case "$mode" in
  prepare)
    [ -n "$work" ] && mkdir -p "$work" && work="$(cd "$work" && pwd)"
    prepare
    ;;
  content)
    [ -n "$cache" ] || usage_error "content needs --cache"
    need nr-lattix-pack mkpatch launch_game_helper
    work="$(mktemp -d "${TMPDIR:-/tmp}/road-content.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
    place_content
    ;;
  run) run_step ;;
  standalone) standalone ;;
esac
