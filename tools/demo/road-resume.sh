# road-resume.sh: sourced by road-games.sh; the step "resume". Game A (chunk
# mode) is uninstalled, installed again and killed during its download by the
# chunk engine's fault point once 90 % of its chunks are in (QLT ends at
# once, as a kill would), then installed by a new QLT: the line gives the
# chunks and bytes that the resume fetched, counted in the content server's
# request log ($NR_ROAD_SERVER_LOG, else DIR/logs/server.log).

# The server's log of requests, one JSON line each.
resume_server_log() {
  local log
  for log in "${NR_ROAD_SERVER_LOG:-}" "$work/logs/server.log"; do
    [ -n "$log" ] && [ -f "$log" ] && { echo "$log"; return 0; }
  done
  return 1
}

# Chunk requests from line $2 on of the server log $1: "<count> <bytes>".
resume_fetched() {
  local id count=0 bytes=0
  while IFS= read -r id; do
    count=$((count + 1))
    bytes=$((bytes + $(stat -c %s "$work/cdn/chunks/${id:0:2}/$id")))
  done < <(tail -n +"$2" "$1" | grep -o '"target":"/games/cdn/chunks/[0-9a-f]*/[0-9a-f]*"' | sed 's|.*/||; s|"$||')
  echo "$count $bytes"
}

step_resume() {
  [ -f "$games/$slug_a/$exe_a" ] || fail "$slug_a is not installed"
  local server_log manifest chunks kill_at before lines fetched log start status check resumed
  server_log="$(resume_server_log)" || fail "no request log of the content server (NR_ROAD_SERVER_LOG)"
  manifest="$(find "$work/cdn/manifest/$package_a/$branch_a" -name '*.json' | head -n 1)"
  chunks="$(jq '[.depots[].files[].chunks[].id] | unique | length' "$manifest")"
  kill_at=$((chunks * 9 / 10))
  run_qlt resume-uninstall "$(script resume-uninstall <<EOF
UninstallGame {"gameSlug":"$slug_a","killProcess":true}
sleep 200
EOF
)"
  [ ! -e "$games/$slug_a" ] || fail "$games/$slug_a is still there after UninstallGame"

  # The install, killed by the fault point after kill_at chunks.
  before="$(wc -l <"$server_log")"
  log="$(qlt_log)"
  start="$(wc -l <"$log")"
  qlt_log_slice="$work/logs/resume-killed.log"
  local killed_script
  killed_script="$(script resume-killed <<EOF
StartDownload $(start_request "$slug_a")
wait updateDownloadStatus "status":"success"
EOF
)"
  (cd "$app_root" && NR_LATTIX_FAULT_AT="chunk-done:$kill_at" exec "$qlt/QLT.exe" --script="$killed_script" \
    --script-wait-ms="$wait_ms") >"$work/logs/resume-killed.out" 2>&1 &
  qlt_pid=$!
  status=0
  wait "$qlt_pid" || status=$?
  qlt_pid=""
  tail -n +$((start + 1)) "$log" >"$qlt_log_slice"
  [ "$status" = 86 ] || fail "QLT was not killed at chunk $kill_at of $slug_a (status $status)"
  sleep 0.3  # the server writes its log line after the answer
  lines="$(wc -l <"$server_log")"
  fetched="$(resume_fetched "$server_log" $((before + 1)))"

  # The resume, by a new QLT.
  run_qlt resume "$(script resume <<EOF
StartDownload $(jq -cn --arg s "$slug_a" --arg p "$games/$slug_a" '{gameSlug: $s, path: $p, isInterrupted: true}')
wait updateDownloadStatus "status":"success"
EOF
)"
  succeeded_with "$slug_a" '"downloadMode":"chunk"' || fail "the resume of $slug_a did not succeed"
  sleep 0.3
  check="$(verify resume-a "$(tree_a)" "$games/$slug_a")"
  resumed="$(resume_fetched "$server_log" $((lines + 1)))"
  set -- $fetched $resumed
  say "killed the install of $slug_a at chunk $kill_at of $chunks (90 %, fault point chunk-done) after" \
    "$1 chunk fetches ($(mb "$2")); the resume fetched $3 chunks, $4 bytes ($(mb "$4")); $check"
}
