#!/bin/sh
# Downloads quarn-voice's models into its models folder, the one the program searches:
# QUARN_VOICE_MODELS, else <local data folder>/quarn-voice/models.
#
# usage: voice-models.sh [--only NAME]
#
# Settings (environment):
#   QUARN_VOICE_MODELS_URL       base address the sources below are fetched from
#   QUARN_VOICE_MODELS_MANIFEST  a file to read the model list from instead of the one below
#
# Each file is checked against its pinned SHA-256 before anything is installed. A model is
# installed by renames within the models folder, and the file the program looks for (the
# marker) arrives last, so a half-finished run never looks like an installed model. One
# progress line is printed at a time on standard output; the last one says what went wrong.
set -eu

base_url=${QUARN_VOICE_MODELS_URL:-https://github.com/k2-fsa/sherpa-onnx/releases/download}

# name (as installed in the models folder), SHA-256 of the download, marker inside a folder
# ("-" for a single file), source (relative to the base address, or a full address).
# The full set installs in this order: silero_vad.onnx marks the models folder, so it comes last.
manifest() {
  if [ -n "${QUARN_VOICE_MODELS_MANIFEST:-}" ]; then
    cat "$QUARN_VOICE_MODELS_MANIFEST"
    return
  fi
  cat <<'LIST'
sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8 unpinned tokens.txt asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2
kokoro-multi-lang-v1_0 unpinned model.onnx tts-models/kokoro-multi-lang-v1_0.tar.bz2
smart-turn/smart-turn-v3.2-ir9.onnx unpinned - https://huggingface.co/pipecat-ai/smart-turn-v3/resolve/main/smart-turn-v3.2-ir9.onnx
silero_vad.onnx unpinned - asr-models/silero_vad.onnx
LIST
}

say() { printf '%s\n' "$*"; }
fail() {
  say "$*"
  exit 1
}

only=""
while [ $# -gt 0 ]; do
  case $1 in
    --only)
      [ $# -ge 2 ] || fail "--only needs a model name"
      only=$2
      shift 2
      ;;
    *) fail "unknown argument: $1" ;;
  esac
done

if [ -n "${QUARN_VOICE_MODELS:-}" ]; then
  dest=$QUARN_VOICE_MODELS
elif [ -n "${LOCALAPPDATA:-}" ]; then
  dest=$LOCALAPPDATA/quarn-voice/models
else
  case ${XDG_DATA_HOME:-} in
    /*) dest=$XDG_DATA_HOME/quarn-voice/models ;;
    *)
      [ -n "${HOME:-}" ] || fail "no models folder: set QUARN_VOICE_MODELS or HOME"
      dest=$HOME/.local/share/quarn-voice/models
      ;;
  esac
fi

fetch() {  # address, file
  if command -v curl >/dev/null 2>&1; then
    curl --fail --silent --show-error --location --proto '=https,http' --connect-timeout 30 -o "$2" "$1"
  elif command -v wget >/dev/null 2>&1; then
    wget --quiet -O "$2" "$1"
  else
    fail "neither curl nor wget is installed"
  fi
}

mkdir -p "$dest" || fail "cannot create $dest"
# The scratch folder sits inside the models folder, so every install step is a rename.
work=$(mktemp -d "$dest/.download.XXXXXX") || fail "cannot write in $dest"
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM

selected=$(manifest | while read -r name sha marker source; do
  [ -n "$name" ] || continue
  if [ -z "$only" ] || [ "$name" = "$only" ]; then say "$name $sha $marker $source"; fi
done)
[ -n "$selected" ] || fail "unknown model: $only"

count=$(printf '%s\n' "$selected" | wc -l)
n=0
printf '%s\n' "$selected" | while read -r name sha marker source; do
  n=$((n + 1))
  case $sha in
    *[!0-9a-f]* | '') fail "$name: no pinned SHA-256; not downloaded" ;;
  esac
  [ ${#sha} -eq 64 ] || fail "$name: no pinned SHA-256; not downloaded"
  case $source in
    http://* | https://*) address=$source ;;
    *) address=${base_url%/}/$source ;;
  esac
  say "downloading $name ($n of $count)..."
  file=$work/download
  rm -f "$file"
  fetch "$address" "$file" || fail "download of $name failed"
  say "checking $name..."
  got=$(sha256sum "$file" | cut -d ' ' -f 1)
  [ "$got" = "$sha" ] || fail "$name: SHA-256 mismatch; not installed"

  mkdir -p "$(dirname "$dest/$name")" || fail "cannot create $(dirname "$dest/$name")"
  if [ "$marker" = "-" ]; then
    mv -f "$file" "$dest/$name" || fail "cannot install $name"
  else
    say "unpacking $name..."
    rm -rf "$work/unpacked"
    mkdir "$work/unpacked"
    tar -xjf "$file" -C "$work/unpacked" || fail "$name: cannot unpack the download"
    new=$work/unpacked/$name
    [ -f "$new/$marker" ] && [ ! -L "$new/$marker" ] || fail "$name: the download lacks $marker"
    mv "$new/$marker" "$work/marker"
    if [ -e "$dest/$name" ] || [ -L "$dest/$name" ]; then
      mv "$dest/$name" "$work/old" || fail "cannot replace $dest/$name"
    fi
    mv "$new" "$dest/$name" || fail "cannot install $name"
    mv "$work/marker" "$dest/$name/$marker" || fail "cannot install $name"
    rm -rf "$work/old"
  fi
  say "$name installed"
done
