#!/usr/bin/env bash
# Echo reduction of spoken sentences on a delayed speaker path. A PulseAudio server of the bench's
# own (so nothing else plays into it) gets two 16 kHz null sinks: "speaker", the default sink
# where the program plays and whose monitor is the echo reference, and "room", fed from the
# speaker's monitor through a loopback module with the extra delay; the microphone is the room's
# monitor. For each delay echo_bench prints the reduction per sentence and how many sentences the
# conversation loop's detector would have heard as a question: with --baseline REV first as
# revision REV's echo_bench does it (built from `git archive` in a temporary folder), then with
# one canceller fed from the queue as it stands (--single), then as the conversation loop does it.
# Usage: bench/echo.sh [sentences per delay, default 8] [--baseline REV] ["echo_bench [flags][=label]" ...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target echo_bench -j3 >/dev/null
plays="${1:-8}"
shift || true
baseline=""
if [ "${1:-}" = "--baseline" ]; then
  baseline="$2"
  shift 2
fi
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=("build/bin/echo_bench --single=single" "build/bin/echo_bench=loop")

dir="$(mktemp -d -t quarn-echo-XXXXXX)"
if [ -n "$baseline" ]; then
  mkdir "$dir/baseline"
  git archive "$baseline" | tar -x -C "$dir/baseline"
  ln -s "$PWD/.deps" "$dir/baseline/.deps"
  cmake -S "$dir/baseline" -B "$dir/baseline/build" -G Ninja >/dev/null
  cmake --build "$dir/baseline/build" --target echo_bench -j3 >/dev/null
  benches=("$dir/baseline/build/bin/echo_bench=$baseline" "${benches[@]}")
fi
export PULSE_RUNTIME_PATH="$dir/run" PULSE_STATE_PATH="$dir/state" PULSE_SERVER="unix:$dir/run/native"
mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
cleanup() {
  pactl exit >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
pulseaudio --daemonize=yes --exit-idle-time=-1 -n --use-pid-file=yes \
  --load="module-native-protocol-unix socket=$dir/run/native auth-anonymous=1" 2>/dev/null
for _ in $(seq 50); do
  if pactl info >/dev/null 2>&1; then break; fi
  sleep 0.1
done
for sink in speaker room; do
  pactl load-module module-null-sink sink_name="$sink" rate=16000 channels=1 norewinds=1 >/dev/null
done
pactl set-default-sink speaker
pactl set-default-source speaker.monitor

for delay in 0 40 80 150 250; do
  # module-loopback's own buffering comes on top of latency_msec; 1 is its smallest value.
  module=$(pactl load-module module-loopback source=speaker.monitor sink=room latency_msec=$((delay > 0 ? delay : 1)) \
    source_dont_move=true sink_dont_move=true)
  sleep 1
  for given in "${benches[@]}"; do
    command="${given%%=*}"
    label="${given#*=}"
    [ "$label" != "$given" ] || label="$command"
    read -ra command <<<"$command"
    "${command[@]}" --mic room.monitor --plays "$plays" --label "$(printf '%-8s %3s ms' "$label" "$delay")"
  done
  pactl unload-module "$module"
done
