#!/usr/bin/env bash
# Per-frame cost of quarn-voice's listening front end (echo canceller, Silero gate, energy
# detector) and of the turn model's input features. A 20 ms frame leaves 20,000 µs.
# Usage: bench/audio.sh [Google Benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target audio_bench -j3 >/dev/null
build/bin/audio_bench --benchmark_min_time=1 "$@"
