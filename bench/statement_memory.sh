#!/usr/bin/env bash
# Peak memory and time of statement matches whose review lists are large: 500 and 2,000 credits of
# one amount with 900-byte references (0.46 MB and 1.84 MB statements) against 500 open invoices
# of that amount. This tree's build and, side by side in the same run, the same program built from
# another revision (default main), each under /usr/bin/time -v and a 4 GB address-space limit.
# Then the whole-word search at its worst (statements_bench) in both builds.
# Usage: bench/statement_memory.sh [REVISION, default main] [CREDITS ...]
# BASE_DIR=folder keeps the other revision's sources and build there, to be reused by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
rev="${1:-main}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(500 2000)
jobs="${JOBS:-$(nproc)}"

cmake --build build --target statement_memory statements_bench -j"$jobs" >/dev/null
dir="$(mktemp -d -t quarn-statement-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
base="${BASE_DIR:-$dir/base}"
# The other revision's sources, with this tree's bench programs (they use only what both have).
if [ ! -f "$base/CMakeLists.txt" ]; then
  mkdir -p "$base"
  git archive "$rev" | tar -x -C "$base"
  ln -s "$PWD/.deps" "$base/.deps"  # the prebuilt libraries scripts/install-deps fetched
fi
cp bench/statement_memory.cpp bench/statements_bench.cpp "$base/bench/"
grep -q statement_memory "$base/bench/CMakeLists.txt" || cat >>"$base/bench/CMakeLists.txt" <<'CMAKE'
add_executable(statement_memory statement_memory.cpp)
target_link_libraries(statement_memory PRIVATE quarn_companion quarn_common_testing)
CMAKE
[ -f "$base/build/build.ninja" ] || cmake -S "$base" -B "$base/build" -G Ninja >/dev/null
cmake --build "$base/build" --target statement_memory statements_bench -j"$jobs" >/dev/null

run() {
  local label="$1" program="$2" credits="$3" out
  out=$( (ulimit -v 4000000 && /usr/bin/time -v "$program" "$credits" 2>"$dir/time") || true)
  local rss wall
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time")
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time")
  printf '%-8s max RSS %7.1f MB, wall %s | %s\n' "$label" "$(awk -v k="${rss:-0}" 'BEGIN { print k / 1024 }')" \
    "${wall:-?}" "${out:-$(tail -1 "$dir/time")}"
}

for credits in "${counts[@]}"; do
  run "$rev" "$base/build/bin/statement_memory" "$credits"
  run current build/bin/statement_memory "$credits"
done

for build in "$base/build" build; do
  echo "== word search, $([ "$build" = build ] && echo current || echo "$rev")"
  "$build/bin/statements_bench" --benchmark_filter=WordSearch 2>/dev/null | grep BM_
done
