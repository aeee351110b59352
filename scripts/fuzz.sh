#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time from its seed
# corpus (fuzz/corpus/<target>). New inputs found go to a scratch corpus, not the tree.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 20)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
dir="${FERRYMAIL_FUZZ_BUILD_DIR:-$here/build-fuzz}"
# A fresh clone in another folder reuses the compiler cache (see setup.sh).
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1

if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFERRYMAIL_FUZZ=ON >/dev/null
fi
cmake --build "$dir" -- -j"$(nproc)"

status=0
for target in "$dir"/bin/fuzz_*; do
  name="$(basename "$target")"
  name="${name#fuzz_}"
  work="$here/fuzz/corpus-work/$name"
  mkdir -p "$work"
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$work/" "$work" "$here/fuzz/corpus/$name" \
      >"$work.log" 2>&1; then
    echo "fuzz: $name FAILED; see $work.log"
    tail -n 40 "$work.log"
    status=1
  fi
done
exit "$status"
