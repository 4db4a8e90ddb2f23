#!/usr/bin/env bash
# scripts/setup.sh against stand-ins for dpkg-query, apt-get and sudo that
# record how they were called: one package query for the whole list, and an
# install of exactly what it reported missing.
# Usage: setup_script_test.sh PATH/TO/setup.sh
set -uo pipefail
setup_sh="$1"
t="$(mktemp -d)"
trap 'rm -rf "$t"' EXIT
stubs="$t/stubs"
mkdir -p "$stubs"
# Installed unless named in STUB_MISSING (a package not known at all gets no
# line, as dpkg-query does; one removed keeps a line of another status).
cat > "$stubs/dpkg-query" <<'STUB'
#!/usr/bin/env bash
printf '%s\n' "$*" >> "$STUB_LOG.dpkg"
shift 2
for p in "$@"; do
  case " $STUB_MISSING " in
    *" $p "*) [ "$p" = g++ ] && printf '%s deinstall ok config-files\n' "$p" ;;
    *) printf '%s install ok installed\n' "$p" ;;
  esac
done
STUB
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "$STUB_LOG.apt"\n' > "$stubs/apt-get"
printf '#!/bin/sh\nexec "$@"\n' > "$stubs/sudo"
printf '#!/bin/sh\n' > "$stubs/node"
printf '#!/bin/sh\n' > "$stubs/npm"
chmod +x "$stubs/"*

failed=0
passed=0
# check LABEL MISSING EXPECTED_APT_LINES
check() {
  local label="$1" missing="$2" want_apt="$3"
  rm -f "$t/log.dpkg" "$t/log.apt"
  STUB_LOG="$t/log" STUB_MISSING="$missing" PATH="$stubs:$PATH" bash "$setup_sh" > "$t/out" 2>&1
  local status=$?
  local why=""
  [ "$status" = 0 ] || why+=" status $status;"
  local queries=0
  [ -f "$t/log.dpkg" ] && queries="$(wc -l < "$t/log.dpkg")"
  [ "$queries" = 1 ] || why+=" $queries package queries, not one;"
  local got_apt=""
  [ -f "$t/log.apt" ] && got_apt="$(paste -sd';' "$t/log.apt")"
  [ "$got_apt" = "$want_apt" ] || why+=" apt-get [$got_apt], not [$want_apt];"
  if [ -n "$why" ]; then
    failed=$((failed + 1))
    echo "FAIL: $label:$why"
    sed 's/^/    out: /' "$t/out"
  else
    passed=$((passed + 1))
    echo "ok: $label"
  fi
}

check "all installed"            ""               ""
check "two missing"              "tmux xterm"     "update -qq;install -y -qq --no-install-recommends tmux xterm"
check "one removed, one unknown" "g++ xvfb"       "update -qq;install -y -qq --no-install-recommends g++ xvfb"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
