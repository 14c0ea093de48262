#!/usr/bin/env bash
# Builds the whole tree clean into a temporary folder with ccache off and prints where the time
# went: the compilers' CPU seconds (the sum of every edge's end minus start in .ninja_log), the
# user+sys CPU and the wall time of the whole ninja run, and the heaviest units.
# Usage: bench/build_time.sh [-j jobs, default 4] [source tree, default this one] [units to list, default 15]
# BUILD_TIME_LOG=FILE keeps a copy of the run's .ninja_log.
# On a shared machine, measure two trees back to back with the same -j: edge times grow with load,
# the user+sys CPU much less.
set -euo pipefail
jobs=4
if [ "${1:-}" = "-j" ]; then
  jobs=$2
  shift 2
fi
src="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
top="${2:-15}"
dir="$(mktemp -d -t quarn-build-time-XXXXXX)"
trap 'rm -rf "$dir"' EXIT

export CCACHE_DISABLE=1
sherpa="$(readlink -f "$src/.deps/sherpa-onnx" 2>/dev/null || true)"
args=(-S "$src" -B "$dir" -G Ninja -DQUARN_WERROR=ON)
[ -n "$sherpa" ] && args+=(-DQUARN_SHERPA_DIR="$sherpa")
cmake "${args[@]}" >/dev/null

timing="$dir/time.txt"
/usr/bin/time -o "$timing" -f '%U %S %e' ninja -C "$dir" -j "$jobs" >"$dir/ninja.out" 2>&1 || {
  tail -40 "$dir/ninja.out" >&2
  echo "build_time: the build failed" >&2
  exit 1
}
read -r user sys wall <"$timing"
[ -n "${BUILD_TIME_LOG:-}" ] && cp "$dir/.ninja_log" "$BUILD_TIME_LOG"

# .ninja_log v5: start ms, end ms, mtime, output, hash. Compiles write .o files and the precompiled
# headers .gch files; the rest links.
awk -F'\t' '
  /^#/ { next }
  {
    ms = $2 - $1
    if ($4 ~ /\.(o|gch)$/) { compile += ms; units++; print ms / 1000, $4 > "/dev/stderr" }
    else { other += ms }
  }
  END {
    printf "compilers: %.0f s CPU over %d units (links and the rest: %.0f s)\n", compile / 1000, units, other / 1000
  }' "$dir/.ninja_log" 2>"$dir/units.txt"
printf 'ninja run: %.0f s user + %.0f s sys, %.0f s wall (-j %s)\n' "$user" "$sys" "$wall" "$jobs"
echo "heaviest units (s):"
sort -rn "$dir/units.txt" | head -n "$top" | awk '{ printf "  %6.1f  %s\n", $1, $2 }'
