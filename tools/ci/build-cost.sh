#!/usr/bin/env bash
# build-cost.sh [--top N] BUILD_TREE: where a build tree's build time went,
# from its .ninja_log (the last run of each step). Prints the summed step time
# by area (product, tests, benchmarks) and kind (compile, link, codegen:
# moc/uic/rcc/autogen and other generated files; other), then the slowest
# steps. Reads only; build.ninja, when present, tells which target a link
# belongs to.
#   --top N        list the N slowest steps (default 15)
#   --self-check   check the tool on a small built-in log
#   --help         this text
set -euo pipefail

usage() { sed -n '2,10s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
fail_usage() { echo "build-cost: $1" >&2; echo "usage: build-cost.sh [--top N] BUILD_TREE | --self-check | --help" >&2; exit 64; }

# report LOG [BUILD_NINJA] TOP: the tables.
report() {
  local log="$1" ninja="$2" top="$3"
  awk -v top="$top" -v ninja="$ninja" '
    function area_of(path,   p) {
      p = path
      sub(/^\.\//, "", p)
      if (p ~ /^tests\//) return "tests"
      if (p ~ /^bench\//) return "benchmarks"
      return "product"
    }
    function kind_of(out, rule) {
      if (out ~ /\.(o|obj|pch|gch)$/) return "compile"
      if (rule ~ /_LINKER/) return "link"
      if (out ~ /_autogen\/|_autogen$|\/qrc_[^\/]*\.cpp$|\/moc_[^\/]*\.cpp$|\/ui_[^\/]*\.h$|autogen\/timestamp$/) return "codegen"
      if (out ~ /(^|\/)CMakeFiles\/cmake\.verify_globs$|build\.ninja$/) return "other"
      if (out ~ /^(bin|lib)\// || out ~ /\.(so|a)(\.[0-9.]+)?$/) return "link"
      return "codegen"
    }
    # build.ninja: the rule and first input of each output, so that a
    # program in bin/ is counted with the folder its objects come from.
    FNR == 1 && FILENAME == ninja { in_ninja = 1 }
    FNR == 1 && FILENAME != ninja { in_ninja = 0 }
    in_ninja {
      if ($0 !~ /^build /) next
      line = $0
      sub(/^build /, "", line)
      c = index(line, ": ")
      if (c == 0) next
      outs = substr(line, 1, c - 1)
      rest = substr(line, c + 2)
      n = split(rest, w, " ")
      rule = w[1]
      first = (n >= 2 && w[2] != "|" && w[2] != "||") ? w[2] : ""
      m = split(outs, o, " ")
      for (i = 1; i <= m; i++) {
        if (o[i] == "|") continue
        rule_of[o[i]] = rule
        input_of[o[i]] = first
      }
      next
    }
    /^#/ { next }
    NF >= 5 {
      # start end mtime output hash; a later line of an output replaces an
      # earlier one (a rebuild), as ninja itself reads the log.
      out = $4
      if (!(out in seen)) { order[++nout] = out; seen[out] = 1 }
      st[out] = $1 + 0; en[out] = $2 + 0; h[out] = $5
    }
    END {
      nsteps = 0
      for (i = 1; i <= nout; i++) {
        out = order[i]
        # One command that makes several outputs is one step.
        key = st[out] " " en[out] " " h[out]
        if (key in step_done) continue
        step_done[key] = 1
        ms = en[out] - st[out]
        if (ms < 0) ms = 0
        rule = (out in rule_of) ? rule_of[out] : ""
        kind = kind_of(out, rule)
        src = out
        if (kind == "link" && (out in input_of) && input_of[out] != "") {
          src = input_of[out]
          gsub(/^\/.*\/build\/[^\/]+\//, "", src)
        }
        area = area_of(src)
        sum[area, kind] += ms; cnt[area, kind]++
        asum[area] += ms; ksum[kind] += ms; total += ms
        nsteps++
        s_ms[nsteps] = ms; s_out[nsteps] = out; s_kind[nsteps] = kind; s_area[nsteps] = area
        if (first_start == "" || st[out] < first_start) first_start = st[out]
        if (en[out] > last_end) last_end = en[out]
      }
      if (nsteps == 0) { print "build-cost: the log holds no steps" > "/dev/stderr"; exit 1 }
      split("compile link codegen other", kinds, " ")
      split("product tests benchmarks", areas, " ")
      printf "%d steps, %.1f min summed, %.1f min from first start to last end\n\n", nsteps, total / 60000, (last_end - first_start) / 60000
      printf "%-11s", "seconds"
      for (k = 1; k <= 4; k++) printf " %9s", kinds[k]
      printf " %9s %6s\n", "total", "share"
      for (a = 1; a <= 3; a++) {
        printf "%-11s", areas[a]
        for (k = 1; k <= 4; k++) printf " %9.1f", sum[areas[a], kinds[k]] / 1000
        printf " %9.1f %5.1f%%\n", asum[areas[a]] / 1000, 100 * asum[areas[a]] / total
      }
      printf "%-11s", "all"
      for (k = 1; k <= 4; k++) printf " %9.1f", ksum[kinds[k]] / 1000
      printf " %9.1f %5.1f%%\n", total / 1000, 100
      printf "%-11s", "steps"
      for (k = 1; k <= 4; k++) { c = 0; for (a = 1; a <= 3; a++) c += cnt[areas[a], kinds[k]]; printf " %9d", c }
      printf " %9d\n", nsteps
      if (top > 0) {
        printf "\nthe %d slowest steps:\n", (top < nsteps ? top : nsteps)
        for (r = 1; r <= top && r <= nsteps; r++) {
          best = 0
          for (i = 1; i <= nsteps; i++) if (!(i in listed) && (best == 0 || s_ms[i] > s_ms[best])) best = i
          listed[best] = 1
          printf "%8.1f s  %-7s %-10s %s\n", s_ms[best] / 1000, s_kind[best], s_area[best], s_out[best]
        }
      }
    }
  ' ${ninja:+"$ninja"} "$log"
}

self_check() {
  local dir status=0 out
  dir="$(mktemp -d "${TMPDIR:-/tmp}/build-cost.XXXXXX")"
  trap 'rm -rf "$dir"' RETURN
  # Times in milliseconds. The first line of a.o is replaced by its rebuild;
  # the autogen step made two outputs in one command.
  cat >"$dir/log" <<'EOF'
# ninja log v5
0	9000	0	src/CMakeFiles/lib.dir/a.cpp.o	aaaa
0	2000	0	src/CMakeFiles/lib.dir/a.cpp.o	aaab
0	3000	0	tests/x/CMakeFiles/x_test.dir/XTest.cpp.o	bbbb
100	600	0	src/lib_autogen/timestamp	cccc
100	600	0	src/lib_autogen/mocs_compilation.cpp	cccc
3000	4500	0	bin/x_test	dddd
2000	2250	0	lib/liblib.a	eeee
0	4000	0	bench/b/CMakeFiles/b_bench.dir/B.cpp.o	ffff
4000	5000	0	bin/b_bench	gggg
EOF
  cat >"$dir/build.ninja" <<'EOF'
build bin/x_test: CXX_EXECUTABLE_LINKER__x_test_Debug tests/x/CMakeFiles/x_test.dir/XTest.cpp.o | lib/liblib.a
build bin/b_bench: CXX_EXECUTABLE_LINKER__b_bench_Debug bench/b/CMakeFiles/b_bench.dir/B.cpp.o
EOF
  out="$(report "$dir/log" "$dir/build.ninja" 3)"
  expect() {
    grep -qE -- "$1" <<<"$out" || { echo "build-cost: self-check: no line matching '$1'" >&2; status=1; }
  }
  expect '^7 steps, 0\.2 min summed, 0\.1 min from first start to last end$'
  expect '^product +2\.0 +0\.2 +0\.5 +0\.0 +2\.8 +22\.4%$'
  expect '^tests +3\.0 +1\.5 +0\.0 +0\.0 +4\.5 +36\.7%$'
  expect '^benchmarks +4\.0 +1\.0 +0\.0 +0\.0 +5\.0 +40\.8%$'
  expect '^all +9\.0 +2\.8 +0\.5 +0\.0 +12\.2 +100\.0%$'
  expect '^steps +3 +3 +1 +0 +7$'
  expect '^the 3 slowest steps:$'
  expect '^ +4\.0 s  compile benchmarks bench/b/CMakeFiles/b_bench\.dir/B\.cpp\.o$'
  expect '^ +3\.0 s  compile tests +tests/x/CMakeFiles/x_test\.dir/XTest\.cpp\.o$'
  expect '^ +2\.0 s  compile product +src/CMakeFiles/lib\.dir/a\.cpp\.o$'
  # An empty log is an error, not a table of zeros.
  printf '# ninja log v5\n' >"$dir/empty"
  if report "$dir/empty" "" 3 >/dev/null 2>&1; then
    echo "build-cost: self-check: an empty log was accepted" >&2
    status=1
  fi
  if [ $status -eq 0 ]; then
    echo "build-cost: self-check passed"
  else
    echo "$out" >&2
  fi
  return $status
}

top=15
tree=""
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --self-check) [ $# -eq 1 ] || fail_usage "--self-check takes no other arguments"; self_check; exit $? ;;
    --top)
      [ $# -ge 2 ] || fail_usage "--top needs a number"
      [[ "$2" =~ ^[0-9]+$ ]] || fail_usage "--top needs a number, not '$2'"
      top="$2"; shift 2 ;;
    -*) fail_usage "unknown option '$1'" ;;
    *) [ -z "$tree" ] || fail_usage "one build tree only"; tree="$1"; shift ;;
  esac
done
[ -n "$tree" ] || fail_usage "no build tree given"
[ -d "$tree" ] || fail_usage "'$tree' is not a folder"
[ -r "$tree/.ninja_log" ] || { echo "build-cost: no .ninja_log in '$tree' (not built with Ninja yet?)" >&2; exit 1; }
ninja=""
[ -r "$tree/build.ninja" ] && ninja="$tree/build.ninja"
echo "build-cost: $tree"
report "$tree/.ninja_log" "$ninja" "$top"
