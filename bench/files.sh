#!/usr/bin/env bash
# Runs the file-route benchmarks once and, on the same files in the same run, the tools they are
# compared with: dd for the ranged reads, cp plus sha256sum for the upload. Then the same reads and
# upload end to end: the real `quarn-companion connect` behind a loopback relay, one request in
# flight, with the companion's CPU seconds per GiB.
# Usage: bench/files.sh [MiB of the read file, default 256] [rounds end to end, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build >/dev/null
mib="${1:-256}"
rounds="${2:-3}"
dir="$(mktemp -d -t quarn-bench-XXXXXX)"
trap 'rm -rf "$dir"' EXIT

head -c "$((mib * 1048576))" /dev/urandom >"$dir/big.bin"
head -c "$((64 * 1048576))" /dev/urandom >"$dir/upload-source.bin"
sync

mbps() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f MB/s (%.3f s)", bytes / s / 1e6, s }'; }
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

echo "== Google Benchmark (page cache warm after the first pass)"
QUARN_BENCH_DIR="$dir" build/bin/files_bench --benchmark_min_time=2

echo
echo "== Tools on the same files"
cat "$dir/big.bin" >/dev/null
s=$(seconds dd if="$dir/big.bin" of=/dev/null bs=512K)
echo "dd bs=512K, ${mib} MiB:                  $(mbps $((mib * 1048576)) "$s")"
s=$(seconds sh -c "cp '$dir/upload-source.bin' '$dir/copy.bin' && sha256sum '$dir/copy.bin'")
echo "cp + sha256sum, 64 MiB:                 $(mbps $((64 * 1048576)) "$s")"
rm -f "$dir/copy.bin"
s=$(seconds sh -c "dd if='$dir/upload-source.bin' of='$dir/copy.bin' bs=1M conv=fsync && sha256sum '$dir/copy.bin'")
echo "dd conv=fsync + sha256sum, 64 MiB:      $(mbps $((64 * 1048576)) "$s")"
rm -f "$dir/copy.bin"
s=$(seconds sh -c "dd if='$dir/upload-source.bin' of='$dir/copy.bin' bs=1M oflag=dsync && sha256sum '$dir/copy.bin'")
echo "dd oflag=dsync (1 MiB) + sha256sum, 64 MiB: $(mbps $((64 * 1048576)) "$s")"

echo
echo "== End to end through the relay (median of ${rounds} rounds; ${mib} MiB read, 64 MiB uploaded)"
build/bin/files_relay_bench --workspace "$dir" --rounds "$rounds"
