#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests (ctest) and
# end-to-end tests (pytest against the real binaries) on a release build, the same again
# on an AddressSanitizer + UndefinedBehaviorSanitizer build, then a bounded fuzz run of
# every fuzz target. Exits non-zero when anything failed.
#
#   scripts/test.sh            everything
#   FERRYMAIL_FUZZ_SECONDS=N   seconds per fuzz target (default 12)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
py=/usr/bin/python3   # Debian's python: the python3-* test packages live only there
failed=()
passed=0
# Each stage's output is kept, so the end of the run can repeat what failed: a CI log is
# often read from its tail only.
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

stage() {
  local name="$1"
  shift
  echo "=== $name"
  local started=$SECONDS log="$logs/${#failed[@]}-$passed.log"
  if "$@" 2>&1 | tee "$log"; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    echo "=== $name: ok ($((SECONDS - started))s)"
    passed=$((passed + 1))
  else
    echo "=== $name: FAILED ($((SECONDS - started))s)"
    failed+=("$name")
    {
      echo "--- what failed in: $name"
      grep -E "^(FAILED|ERROR) |\*\*\*Failed|\(Failed\)|\(Timeout\)|\(SEGFAULT\)|^==[0-9]+==ERROR|runtime error:|crash-" "$log" |
        tail -n 40
    } >>"$logs/summary"
  fi
}

stage "setup and release build" scripts/setup.sh || true
stage "unit tests" ctest --test-dir build --output-on-failure -j"$(nproc)"
stage "end-to-end tests" env FERRYMAIL_BIN_DIR="$here/build/bin" "$py" -m pytest -q -p no:cacheprovider tests/e2e

stage "sanitizer build" scripts/setup.sh --asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
stage "unit tests (sanitizers)" ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
stage "end-to-end tests (sanitizers)" env FERRYMAIL_BIN_DIR="$here/build-asan/bin" FERRYMAIL_START_TIMEOUT=60 \
  "$py" -m pytest -q -p no:cacheprovider tests/e2e

stage "fuzz" scripts/fuzz.sh "${FERRYMAIL_FUZZ_SECONDS:-12}"

[ -f "$logs/summary" ] && cat "$logs/summary"
[ "${#failed[@]}" -eq 0 ] || echo "FAILED stages: ${failed[*]}"
echo "stages: $passed passed, ${#failed[@]} failed"
[ "${#failed[@]}" -eq 0 ]
