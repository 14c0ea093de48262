#!/usr/bin/env bash
# quarn-voice's control and text-to-speech ports under slow clients and under load, and quick
# requests on the text-to-speech port while clients keep renders going on the stand-in voice, each
# figure beside its baseline in the same run (see bench/voice_ports.py).
# Usage: bench/voice_ports.sh [trickling clients per port, default 200] [requests, default 4000]
#        [in flight, default 200] [rendering clients, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target quarn-voice -j3 >/dev/null
ulimit -n 8192
dir="$(mktemp -d -t quarn-ports-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
source bench/standin_voice.sh
make_standin_models "$dir/models"
/usr/bin/python3 bench/voice_ports.py build/bin/quarn-voice --tricklers "${1:-200}" --requests "${2:-4000}" \
  --in-flight "${3:-200}" --models "$dir/models" --renderers "${4:-30}"
