#!/usr/bin/env bash
# GET /state, POST /stop and POST /speak on quarn-voice's text-to-speech port, alone and while
# clients each keep a render of 10,000 bytes of text going, on the stand-in voice: the renders
# section of bench/voice_ports.py on its own. Give other quarn-voice builds to measure them one
# after the other in the same run, e.g. a copy of the main branch's build: BINARY=LABEL.
# Usage: bench/voice_renders.sh [clients, default 30] [tries, default 5] [BINARY=LABEL ...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target quarn-voice -j3 >/dev/null
clients="${1:-30}"
tries="${2:-5}"
shift 2 || shift $#
binaries=("$@")
binaries+=("build/bin/quarn-voice=current")
dir="$(mktemp -d -t quarn-renders-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
source bench/standin_voice.sh
make_standin_models "$dir/models"
for given in "${binaries[@]}"; do
  /usr/bin/python3 bench/voice_ports.py "$given" --sections renders --models "$dir/models" \
    --renderers "$clients" --tries "$tries"
done
