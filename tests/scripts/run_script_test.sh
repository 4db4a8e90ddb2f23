#!/usr/bin/env bash
# scripts/run.sh's arguments, against a copy of it whose set-up, build and
# demo steps and whose program are stand-ins that record what they were asked.
# Usage: run_script_test.sh PATH/TO/run.sh
set -uo pipefail
run_sh="$1"
t="$(mktemp -d)"
trap 'rm -rf "$t"' EXIT
t="$(cd "$t" && pwd -P)"
co="$t/checkout"
log="$t/log"
mkdir -p "$co/scripts" "$co/build/desktop" "$t/caller/ws/.skiv" "$t/caller/plain" "$t/caller/repo/sub"
cp "$run_sh" "$co/scripts/run.sh"
# The set-up step talks on standard output, as apt does.
printf '#!/bin/sh\necho "Installing: something"\necho setup >> "%s"\n' "$log" > "$co/scripts/setup.sh"
printf '#!/bin/sh\necho build >> "%s"\n' "$log" > "$co/scripts/build.sh"
printf '#!/bin/sh\necho demo >> "%s"\nmkdir -p "%s/demo/.skiv"\necho "%s/demo"\n' "$log" "$t" "$t" > "$co/scripts/demo-workspace.sh"
printf '#!/bin/sh\necho "skiv $*|$(pwd -P)" >> "%s"\n' "$log" > "$co/build/desktop/skiv"
chmod +x "$co/scripts/"*.sh "$co/build/desktop/skiv"
git -C "$t/caller/repo" init -q
mkdir "$t/caller/repo/.skiv"

failed=0
passed=0
# case LABEL EXPECTED_STATUS EXPECTED_LOG STDOUT_PATTERN STDERR_PATTERN -- ARGS...
# (the log's lines joined by ";"; patterns are grep -E, empty: nothing printed)
case_() {
  local label="$1" want_status="$2" want_log="$3" want_out="$4" want_err="$5"
  shift 6
  rm -f "$log"
  (cd "$t/caller" && "$co/scripts/run.sh" "$@") > "$t/out" 2> "$t/err"
  local status=$?
  local got_log=""
  [ -f "$log" ] && got_log="$(paste -sd';' "$log")"
  local why=""
  [ "$status" = "$want_status" ] || why+=" status $status, not $want_status;"
  [ "$got_log" = "$want_log" ] || why+=" steps [$got_log], not [$want_log];"
  if [ -z "$want_out" ]; then [ ! -s "$t/out" ] || why+=" standard output not empty;"
  else grep -Eq "$want_out" "$t/out" || why+=" standard output lacks /$want_out/;"; fi
  if [ -z "$want_err" ]; then [ ! -s "$t/err" ] || why+=" standard error not empty;"
  else grep -Eq "$want_err" "$t/err" || why+=" standard error lacks /$want_err/;"; fi
  if [ -n "$why" ]; then
    failed=$((failed + 1))
    echo "FAIL: $label:$why"
    sed 's/^/    out: /' "$t/out"
    sed 's/^/    err: /' "$t/err"
  else
    passed=$((passed + 1))
    echo "ok: $label"
  fi
}

c="$t/caller"
case_ "--help"                   0 ""                                    "^Usage: scripts/run.sh \[--mcp\] \[WORKSPACE\]" "" -- --help
case_ "-h"                       0 ""                                    "^Usage: scripts/run.sh" "" -- -h
case_ "a missing path"           1 ""                                    "" "^run.sh: no such directory: nope$" -- nope
case_ "a missing path, --mcp"    1 ""                                    "" "^run.sh: no such directory: nope$" -- --mcp nope
case_ "two paths"                2 ""                                    "" "one workspace at most" -- ws plain
case_ "an unknown option"        2 ""                                    "" "unknown option: --bogus" -- --bogus ws
case_ "not a workspace"          1 "setup"                               "" "plain is not a workspace yet" -- plain
# The hint runs from anywhere: absolute paths only.
case_ "not a workspace: the hint" 1 "setup"                              "" "^    $co/scripts/build.sh && $co/build/desktop/skiv init $c/plain\$" -- plain
case_ "relative to the caller"   0 "setup;build;skiv |$c/ws"            "" "Installing" -- ws
case_ "inside a repository"      0 "setup;build;skiv |$c/repo/sub"      "" "Installing" -- repo/sub
case_ "--mcp, stdout kept clean" 0 "setup;build;skiv --mcp|$c/ws"       "" "serving $c/ws" -- --mcp ./ws/
case_ "--mcp after the path"     0 "setup;build;skiv --mcp|$c/ws"       "" "Installing" -- ws --mcp
case_ "no path: the demo"        0 "setup;build;demo;skiv |$t/demo"     "" "Installing" --

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
