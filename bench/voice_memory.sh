#!/usr/bin/env bash
# Resident memory of quarn-voice's speech service over a long run of renders (and speak/stop
# pairs), on a stand-in Kokoro voice. Give other quarn-voice builds to compare them side by side
# in the same run, e.g. a copy of the main branch's build: BINARY=LABEL.
# Usage: bench/voice_memory.sh [renders, default 20000] [speak/stop pairs, default 10000] [BINARY=LABEL ...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target quarn-voice -j3 >/dev/null
renders="${1:-20000}"
speaks="${2:-10000}"
shift 2 || shift $#
binaries=("$@")
binaries+=("build/bin/quarn-voice=current")

dir="$(mktemp -d -t quarn-memory-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
source bench/standin_voice.sh
make_standin_models "$dir/models"
# Speech goes to the sound server when one answers (scripts/start-sound-server), else it fails
# quietly after the request has been answered: the requests cost the same to the service.
/usr/bin/python3 bench/voice_memory.py --models "$dir/models" --renders "$renders" --speaks "$speaks" \
  --every "$((renders / 10 > 0 ? renders / 10 : 1))" "${binaries[@]}"
