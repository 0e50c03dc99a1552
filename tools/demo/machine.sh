# machine.sh: sourced by the demos. demo_machine ROOT makes the emulated
# machine of a demo under ROOT and exports it: the platform root, a home with
# its XDG folders, the runtime and temporary folders, the message-box log,
# and Qt's offscreen platform. wait_until COMMAND SECONDS waits for a command
# to succeed. The rest are the figures and digest lists the demos print.
demo_machine() {
  local root="$1"
  export NR_PLATFORM_ROOT="$root/platform"
  export HOME="$root/home"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp"
  export NR_MESSAGEBOX_LOG="$root/messagebox.log"
  export QT_QPA_PLATFORM=offscreen
  mkdir -p "$NR_PLATFORM_ROOT" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# Waits up to $2 seconds for `$1` (a command) to succeed.
wait_until() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# The time now in seconds, with a fraction; sizes in MB; files below a folder.
now() { echo "$EPOCHREALTIME"; }
mb() { awk -v n="$1" 'BEGIN { printf "%.1f MB", n / 1048576 }'; }
tree_files() { find "$1" -type f | wc -l; }

# digests DIR OUT: the md5sum list of every file below DIR.
digests() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum) >"$2"; }

# The processes that run on the demo's machine: every one of ours whose
# environment names its NR_PLATFORM_ROOT (each program of a demo inherits
# it, also one started detached by a program that has ended), but the
# calling shell. Another user's process is never ours to end, whatever its
# environment names.
machine_processes() {
  local file pid
  # grep itself runs without the variable, so that it does not find itself.
  for file in $(env -u NR_PLATFORM_ROOT grep -l -z -x -F "NR_PLATFORM_ROOT=$NR_PLATFORM_ROOT" /proc/[0-9]*/environ 2>/dev/null); do
    pid="${file#/proc/}" pid="${pid%/environ}"
    [ -O "/proc/$pid" ] || continue
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] || ! machine_alive "$pid" || echo "$pid"
  done
  return 0
}
# A process that has ended counts as gone even before somebody reaps it.
machine_alive() { [ -r "/proc/$1/stat" ] && ! sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | grep -q '^[ZX]'; }

# end_machine_processes: ends every process of the demo's machine by its id:
# SIGTERM, then SIGKILL for what still runs 10 s later. Only the demo that
# made the machine calls it, at its end.
end_machine_processes() {
  local pids pid tries=0
  [ -n "${NR_PLATFORM_ROOT:-}" ] || return 0
  pids="$(machine_processes)"
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null
  while [ -n "$pids" ] && [ $tries -lt 200 ]; do
    sleep 0.05
    tries=$((tries + 1))
    pids="$(for pid in $pids; do machine_alive "$pid" && echo "$pid"; done)"
  done
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  return 0
}

# guard_self BIN SCRIPT ARGS...: runs the calling script again under
# BIN/test-guard (when it is built and the script is not guarded yet), the
# reaper that ends everything of the run that is left, also programs
# started detached.
guard_self() {
  local bin="$1"
  shift
  [ -z "${NR_TEST_GUARD:-}" ] && [ -x "$bin/test-guard" ] || return 0
  exec "$bin/test-guard" -- bash "$@"
}
# Signals end a demo through its EXIT trap, so that its clean-up runs.
trap_signals() { trap 'exit 143' TERM; trap 'exit 130' INT; trap 'exit 129' HUP; }

# dev_signing BIN: the development signer of the build tree BIN belongs to
# (<build>/codesign, made by tools/ci/dev-signer.sh when missing, for the
# company of the build's NR_CODESIGN_COMPANY); its root is trusted in the
# demo's machine state. sign_shipped FILE... then signs files as the company.
dev_signing() {
  local bin="$1" build company
  build="$(cd "$bin/.." && pwd)" || return 1
  company="$(sed -n 's/^NR_CODESIGN_COMPANY:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)"
  signing_dir="$build/codesign"
  signing_tool="$bin/nr-sign"
  bash "$(dirname "${BASH_SOURCE[0]}")/../ci/dev-signer.sh" "$signing_tool" "$signing_dir" "${company:-Nerith}" || return 1
  mkdir -p "$NR_PLATFORM_ROOT/codesign" && cp "$signing_dir/root.pem" "$NR_PLATFORM_ROOT/codesign/trusted-roots.pem"
}
# trust_plain_http HOST:PORT: the machine takes answers of that content
# server over plain HTTP as authentic (the chunk engine's manifests), as its
# owner would list a loopback server of their own.
trust_plain_http() {
  mkdir -p "$NR_PLATFORM_ROOT/system" && echo "$1" >>"$NR_PLATFORM_ROOT/system/plain-http-hosts.txt"
}
sign_shipped() {
  "$signing_tool" sign --key "$signing_dir/signer-key.pem" --cert "$signing_dir/signer.pem" "$@"
}

# install_qlt BIN APP: QLT of BIN in a version folder of the application root
# APP, as qlt-demo.sh installs it (in the machine's program files the
# stand-in of taskkill ends only programs of the machine), with the programs
# the game core starts by name beside it: the patch program and the
# stand-in of taskkill. Sets qlt to the version folder.
install_qlt() {
  local bin="$1" app="$2" version
  version="$("$bin/nr-version" --file-version "$bin/QLT")" || return 1
  qlt="$app/$version"
  mkdir -p "$qlt/resources" || return 1
  cp "$bin/QLT" "$qlt/QLT.exe" && ln -s "$bin"/lib*.so* "$qlt/" && cp "$bin/hpatchz" "$bin/nr-taskkill" "$qlt/" || return 1
  printf 'built-in front-end bundle of the demo\n' >"$qlt/resources/feapp.dat"
}

# pack_qlt_config BIN BASE GAMES_JSON OUT: the demo's configuration
# (app-config.json beside this file) with the loopback server's address
# BASE, fresh keys and the keys of the file GAMES_JSON over it, packed into
# OUT (app.conf.dat) by nr-appconf; its output goes to OUT.log.
pack_qlt_config() {
  local bin="$1" base="$2" games="$3" out="$4" secret
  secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
  sed -e "s|@BASE@|$base|g" -e "s|@APM_KEY@|apm-$(secret)|" -e "s|@UPDATER_KEY@|upd-$(secret)|" \
    "$(dirname "${BASH_SOURCE[0]}")/app-config.json" | jq -s '.[0] * .[1]' - "$games" >"$out.json" &&
    "$bin/nr-appconf" pack "$out.json" "$out" >"$out.log" 2>&1
  local status=$?
  rm -f "$out.json"
  return $status
}

# QLT's log below the home's data folder, wherever the product's folder
# layout put it.
qlt_log() {
  local log="$XDG_DATA_HOME/Nerith/QLT/1_1/logs/QLT.log"
  [ -f "$log" ] || log="$(find "$XDG_DATA_HOME" -name QLT.log -path '*/QLT/*' 2>/dev/null | head -n 1 || true)"
  printf '%s\n' "$log"
}

# log_span LOG A B [C]: the seconds from the line of QLT's log LOG holding
# A to the next one holding B (and C when given), by the log's own time
# stamps.
log_span() {
  awk -v a="$2" -v b="$3" -v c="${4:-}" '
    function t(line,   s) { if (!match(line, /[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\.[0-9]+)?/)) return -1
      s = substr(line, RSTART, RLENGTH); split(s, f, ":"); return f[1] * 3600 + f[2] * 60 + f[3] }
    !started && index($0, a) { started = 1; start = t($0); next }
    started && index($0, b) && index($0, c) { printf "%.3f", t($0) - start; exit }' "$1"
}
