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
