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
# Each file is checked against its pinned SHA-256 before anything is installed; a list entry may
# accept more than one digest (a release asset that was replaced keeps its earlier digest). The
# turn model has no published digest: it is optional, fetched over HTTPS only, checked for a
# plausible size and for ONNX Runtime opening and running it (quarn-voice --check-turn-model, in a
# process of its own), and its SHA-256 is printed for the user to compare. A model is
# installed by renames within the models folder, and the file the program looks for (the
# marker) arrives last, so a half-finished run never looks like an installed model. One
# progress line is printed at a time on standard output; the last one says what went wrong.
set -eu

base_url=${QUARN_VOICE_MODELS_URL:-https://github.com/k2-fsa/sherpa-onnx/releases/download}

# name (as installed in the models folder), the accepted SHA-256 digests of the download
# (comma-separated, or "unverified" for an optional model without a published digest), marker
# inside a folder ("-" for a single file), source (relative to the base address, or a full address).
# The full set installs in this order: silero_vad.onnx marks the models folder, so it comes last.
manifest() {
  if [ -n "${QUARN_VOICE_MODELS_MANIFEST:-}" ]; then
    cat "$QUARN_VOICE_MODELS_MANIFEST"
    return
  fi
  cat <<'LIST'
sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8 5793d0fd397c5778d2cf2126994d58e9d56b1be7c04d13c7a15bb1b4eafb16bf tokens.txt asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2
kokoro-multi-lang-v1_0 c5f7e2d2caf082bc1d20fb70334a61d99d20b484500aad32e7cf84c128ea3298,c133d26353d776da730870dac7da07dbfc9a5e3bc80cc5e8e83ab6e823be7046 model.onnx tts-models/kokoro-multi-lang-v1_0.tar.bz2
smart-turn/smart-turn-v3.2-ir9.onnx unverified - https://huggingface.co/pipecat-ai/smart-turn-v3/resolve/main/smart-turn-v3.2-cpu.onnx
silero_vad.onnx 9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6 - asr-models/silero_vad.onnx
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

here=$(cd "$(dirname "$0")" && pwd)
# A turn model of plausible size: the published one is some 8 MB.
turn_min_bytes=1000000
turn_max_bytes=200000000

fetch() {  # address, file, protocols curl may use (also after redirects)
  if command -v curl >/dev/null 2>&1; then
    curl --fail --silent --show-error --location --proto "=${3:-https,http}" --proto-redir "=${3:-https,http}" \
      --connect-timeout 30 -o "$2" "$1"
  elif command -v wget >/dev/null 2>&1; then
    case ${3:-} in
      https) wget --quiet --https-only -O "$2" "$1" ;;
      *) wget --quiet -O "$2" "$1" ;;
    esac
  else
    fail "neither curl nor wget is installed"
  fi
}

# An optional model without a published digest: fetched over HTTPS only (plain HTTP only from this
# computer itself), checked for size and by the runtime, and installed only when all checks pass.
# A failure is reported and the other models are still installed; the voice program then times
# turn ends by silence alone. Prints the reason and returns 1 when it was not installed.
fetch_unverified() {  # name, address, file
  case $2 in
    https://*) protocols=https ;;
    http://127.0.0.1[:/]* | http://localhost[:/]* | http://\[::1\][:/]*) protocols=http ;;
    *)
      say "$1: not downloaded: only an https address is accepted; turn ends are timed by silence alone"
      return 1
      ;;
  esac
  if ! fetch "$2" "$3" "$protocols"; then
    say "$1: download failed; turn ends are timed by silence alone"
    return 1
  fi
  say "checking $1..."
  size=$(($(wc -c <"$3")))
  if [ "$size" -lt "$turn_min_bytes" ] || [ "$size" -gt "$turn_max_bytes" ]; then
    say "$1: not installed: $size bytes is not a plausible size; turn ends are timed by silence alone"
    return 1
  fi
  if ! "$here/quarn-voice" --check-turn-model "$3" >/dev/null 2>&1; then
    say "$1: not installed: ONNX Runtime cannot run it; turn ends are timed by silence alone"
    return 1
  fi
  say "$1 SHA-256 $(sha256sum "$3" | cut -d ' ' -f 1) (no published digest to compare)"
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
  case $source in
    http://* | https://*) address=$source ;;
    *) address=${base_url%/}/$source ;;
  esac
  file=$work/download
  rm -f "$file"
  if [ "$sha" = unverified ]; then
    say "downloading $name ($n of $count)..."
    if ! fetch_unverified "$name" "$address" "$file"; then
      [ "$only" != "$name" ] || exit 1
      continue
    fi
  else
    # One or more accepted digests, each 64 lowercase hexadecimal digits.
    case $sha in
      '' | ,* | *, | *,,* | *[!0-9a-f,]*) fail "$name: no pinned SHA-256; not downloaded" ;;
    esac
    for digest in $(printf '%s' "$sha" | tr ',' ' '); do
      [ ${#digest} -eq 64 ] || fail "$name: no pinned SHA-256; not downloaded"
    done
    say "downloading $name ($n of $count)..."
    fetch "$address" "$file" || fail "download of $name failed"
    say "checking $name..."
    got=$(sha256sum "$file" | cut -d ' ' -f 1)
    case ",$sha," in
      *",$got,"*) ;;
      *) fail "$name: SHA-256 mismatch for $address: expected $(printf '%s' "$sha" | sed 's/,/ or /g'), got $got; not installed" ;;
    esac
  fi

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
