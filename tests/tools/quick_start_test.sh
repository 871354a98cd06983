#!/usr/bin/env bash
# tools/quick-start refuses a folder that cannot take the sample before it installs or builds
# anything: cmake, apt-get, dpkg-query and the compiler are stubs here that record being called
# and fail. A folder it may use gets past the checks to the install (the stubs then stop it) and
# is removed again, as is every folder the run made for it.
#
#   quick_start_test.sh PATH_TO_QUICK_START
set -uo pipefail
quick_start=$1

work=$(mktemp -d /tmp/upgrade-quick-start-test-XXXXXX)
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/stubs" "$work/cwd"
calls=$work/calls
for tool in cmake apt-get dpkg-query sudo g++ c++ ninja; do
  printf '#!/bin/sh\necho %s "$@" >>%s\nexit 1\n' "$tool" "$calls" >"$work/stubs/$tool"
  chmod +x "$work/stubs/$tool"
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run NAME STATUS STDERR_PATTERN ARGS...: runs quick-start in $work/cwd; checks its status, that
# standard error matches the pattern and, for status 2, that no stub was called.
run() {
  local name=$1 want=$2 pattern=$3
  shift 3
  rm -f "$calls"
  local status=0
  (cd "$work/cwd" && PATH=$work/stubs:$PATH "$quick_start" "$@") >"$work/out" 2>"$work/err" ||
    status=$?
  if ((status != want)); then
    fail "$name: status $status, not $want; stderr: $(cat "$work/err")"
  elif ! grep -q -- "$pattern" "$work/err"; then
    fail "$name: standard error has no '$pattern': $(cat "$work/err")"
  elif ((want == 2)) && [ -s "$calls" ]; then
    fail "$name: called before refusing: $(cat "$calls")"
  else
    echo "ok: $name"
  fi
}

cd "$work/cwd" || exit 1
mkdir full && touch full/farlon.dat
mkdir hidden && touch hidden/.profile
touch plain
ln -s nowhere dangling
long=$work/cwd/$(printf 'x%.0s' {1..70})

# "full" exists only in the directory quick-start is started in, not in the clone: refused
# only if it is looked for there.
run "non-empty folder, named relative to where it starts" 2 "full is not empty" full
run "folder holding only a hidden file" 2 "hidden is not empty" "$work/cwd/hidden"
run "a file" 2 "plain exists and is not a folder" plain
run "a folder under a file" 2 "plain/sub cannot be created" plain/sub
run "a link to nothing" 2 "dangling is a link to nothing" dangling
run "too long a path for the sample" 2 "too long a path" "$long"
[ ! -e "$long" ] || fail "the too-long folder was left behind"
run "two folders" 2 "usage" a b
run "an option" 2 "usage" --bogus

# A new folder two levels deep gets past every check: the install is the first step to run.
run "a new folder reaches the install" 1 "installing the packages the build needs failed" new/deep
grep -q '^dpkg-query' "$calls" 2>/dev/null || fail "a new folder did not reach the install"
[ ! -e new ] || fail "the folders made for the sample were left behind after the failed install"
# An empty folder that was there before is used, and kept.
mkdir empty
run "an empty folder reaches the install" 1 "installing the packages the build needs failed" empty
[ -d empty ] || fail "the empty folder given was removed"

help_status=0
"$quick_start" --help >"$work/out" 2>"$work/err" || help_status=$?
if ((help_status != 0)) || [ -s "$work/err" ] || ! grep -q "usage" "$work/out"; then
  fail "--help: status $help_status, the usage not alone on standard output"
fi

if ((failures)); then
  echo "$failures of the cases above failed"
  exit 1
fi
