#!/usr/bin/env bash
# Runs the live-terminal benchmark once: output throughput and keystroke-to-echo latency through
# the companion's relay connection, side by side with the same tmux session read directly in a
# pseudo-terminal. Takes about a minute.
# Usage: bench/terminal.sh [--perf] [--mib N] [--keys N] [--rounds N]
#   --perf     record the first relay run with perf (companion and tmux) and print where the time went
#   --mib N    size of the file the throughput runs print (default 32)
#   --keys N   keystrokes per latency measurement (default 200)
#   --rounds N throughput runs of each kind (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build >/dev/null
args=()
perf_dir=""
for arg in "$@"; do
  if [ "$arg" = "--perf" ]; then
    perf_dir="$(mktemp -d -t quarn-perf-XXXXXX)"
  else
    args+=("$arg")
  fi
done
if [ -n "$perf_dir" ]; then
  trap 'rm -rf "$perf_dir"' EXIT
  args+=(--perf "$perf_dir/perf.data")
fi

build/bin/terminal_bench "${args[@]}"

if [ -n "$perf_dir" ]; then
  echo
  echo "== perf, first relay run: samples by process"
  grep -Ev '^(#|$)' "$perf_dir/perf.data.processes.txt" | head -8 || true
  echo
  echo "== perf, first relay run: the companion's hottest symbols (self time, share of its samples)"
  grep -Ev '^(#|$)' "$perf_dir/perf.data.companion.txt" | head -30 || true
fi
