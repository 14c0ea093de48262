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
# progress line is printed at a time on standard output; the last one says what went wrong, with
# the downloader's or the system's own reason.
#
# One run at a time per models folder: a second one waits for the lock file beside the folder
# (<folder>.lock). A model installed and verified by an earlier run is not fetched again, so a
# retry resumes where a failed or stopped run ended. TERM, INT and HUP stop the run at once: the
# command in progress (downloader, unpacker) is stopped with it, the scratch folder is removed and
# the exit code is non-zero. A run killed outright (KILL) takes the command in progress with it
# too, and the scratch folders it left behind are removed at the next start.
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

# Every command that may take a while runs in the background while the script waits for it: a
# shell runs a trap only between commands, and `wait` is the one that a signal interrupts. The
# command's pid is kept so that the trap can stop it. The lock (descriptor 9) is not handed down,
# so a command that outlives a killed run never keeps the next one waiting.
#
# A command also ends when this shell is killed with KILL, where no trap runs: where setpriv
# (util-linux) is installed, it gets KILL as its parent-death signal. A command whose parent had
# already gone before that signal was set (it then has another parent) does not start at all.
work=""
child=""
reaped=""
if command -v setpriv >/dev/null 2>&1; then tied=1; else tied=""; fi
run() {
  if [ -n "$tied" ]; then
    # shellcheck disable=SC2016 # the inner shell expands them
    setpriv --pdeathsig KILL -- sh -c '[ "$PPID" = "$1" ] || exit 137; shift; exec "$@"' sh "$$" "$@" 9>&- &
  else
    "$@" 9>&- &
  fi
  child=$!
  status=0
  wait "$child" || status=$?
  reaped=$child
  child=""
  return "$status"
}

# Stops the command in progress, if any, and exits with the signal's status; the EXIT trap then
# removes the scratch folder. A signal that came between starting a command and keeping its pid
# finds it in $!, unless that one has already been waited for. The command gets KILL: one that
# has only just been started is still a copy of this shell until it execs, with this shell's
# handlers, and would lose a TERM there and then run on (a lock waiter for as long as the lock
# is held). Nothing a command leaves half done is kept: the scratch folder goes.
stop() {
  trap '' HUP INT TERM PIPE
  pid=${child:-${!-}}
  if [ -n "$pid" ] && [ "$pid" != "$reaped" ]; then
    kill -KILL "$pid" 2>/dev/null || :
    wait "$pid" 2>/dev/null || :
  fi
  exit "$1"
}
trap '[ -z "$work" ] || rm -rf "$work"' EXIT
trap 'stop 129' HUP
trap 'stop 130' INT
trap 'stop 141' PIPE
trap 'stop 143' TERM

# Short outputs of commands (the downloader's message, a digest) go to a note made before any
# download and then overwritten in place: on a disk that a download has filled, a new file, or a
# longer one, could not be written. `blank_note` readies it for the next command.
note=""
blank_note() { printf '%8192s' '' | tr ' ' '\n' 1<>"$note"; }
# The reason a command gave: the first or the last line of the note that is not blank.
reason_in_note() {  # first|last
  if [ "$1" = first ]; then pick=1p; else pick="\$p"; fi
  sed -e 's/[[:space:]]*$//' -e '/^$/d' "$note" 2>/dev/null | sed -n "$pick"
}
# The system's reason in an error line such as "mkdir: cannot create directory 'x': Permission
# denied": what follows the last colon.
system_reason() { printf '%s' "${1##*: }"; }
# Whether the models folder's file system has no room left: curl and tar report some writes on a
# full disk only by how much they could not write.
disk_full() { [ "$(stat -f -c %a "$work" 2>/dev/null)" = 0 ]; }
# The reason tar gave for a failed unpack. On a full disk its first line may be a short write
# ("tar: NAME: Wrote only 1024 of 10240 bytes") without the system's reason, which a later line
# carries ("tar: NAME: Cannot write: No space left on device"): a line of that form comes first.
unpack_reason() {
  reason=$(sed -n -e 's/[[:space:]]*$//' -e '/: Cannot [^:]*: ./{p;q;}' "$note" 2>/dev/null)
  [ -n "$reason" ] || reason=$(reason_in_note first)
  case $reason in
    *": Wrote only "*) if disk_full; then reason="$reason: No space left on device"; fi ;;
  esac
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

# Sets $reason to the downloader's own words when it fails. A full disk is named as such, since
# curl only says that it could not write.
fetch() {  # address, file, protocols curl may use (also after redirects)
  code=0
  blank_note
  if command -v curl >/dev/null 2>&1; then
    run curl --fail --silent --show-error --location --proto "=${3:-https,http}" \
      --proto-redir "=${3:-https,http}" --connect-timeout 30 -o "$2" "$1" 2<>"$note" || code=$?
  elif command -v wget >/dev/null 2>&1; then
    case ${3:-} in
      https) run wget --no-verbose --https-only -O "$2" "$1" 2<>"$note" || code=$? ;;
      *) run wget --no-verbose -O "$2" "$1" 2<>"$note" || code=$? ;;
    esac
  else
    fail "neither curl nor wget is installed"
  fi
  reason=$(reason_in_note last)
  # 23: curl could not write what it received.
  if [ "$code" -eq 23 ] && disk_full; then
    reason="${reason:-curl: write error}: No space left on device"
  fi
  return "$code"
}

# Sets $sum to the SHA-256 of a file.
hash_file() {
  blank_note
  run sha256sum "$1" 1<>"$note" || return 1
  read -r sum _ <"$note"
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
    say "$1: download failed: $reason; turn ends are timed by silence alone"
    return 1
  fi
  say "checking $1..."
  size=$(($(wc -c <"$3")))
  if [ "$size" -lt "$turn_min_bytes" ] || [ "$size" -gt "$turn_max_bytes" ]; then
    say "$1: not installed: $size bytes is not a plausible size; turn ends are timed by silence alone"
    return 1
  fi
  if ! run "$here/quarn-voice" --check-turn-model "$3" >/dev/null 2>&1; then
    say "$1: not installed: ONNX Runtime cannot run it; turn ends are timed by silence alone"
    return 1
  fi
  hash_file "$3" || fail "$1: cannot read the download"
  say "$1 SHA-256 $sum (no published digest to compare)"
}

# An archive's digest is kept in the folder it was unpacked into, written before the marker.
stamp=.archive-sha256

# Whether a model is in place and was verified: a single file by its digest, a folder by its
# marker and the digest of the archive it came from; the turn model is installed only once checked.
installed() {  # name, accepted digests, marker
  at=$dest/$1
  if [ "$2" = unverified ]; then
    [ -f "$at" ] && [ ! -L "$at" ]
    return
  fi
  if [ "$3" = "-" ]; then
    [ -f "$at" ] && [ ! -L "$at" ] && hash_file "$at" || return 1
  else
    [ -f "$at/$3" ] && [ ! -L "$at/$3" ] && [ -f "$at/$stamp" ] && [ ! -L "$at/$stamp" ] || return 1
    read -r sum <"$at/$stamp" || return 1
  fi
  case ",$2," in
    *",$sum,"*) return 0 ;;
    *) return 1 ;;
  esac
}

made=$(mkdir -p "$dest" 2>&1) || fail "cannot create $dest: $(system_reason "$made")"
dest=$(CDPATH="" cd -- "$dest" && pwd)

# The lock: held on descriptor 9 until the run ends.
command -v flock >/dev/null 2>&1 || fail "flock is not installed: it keeps two downloads apart"
lock=$dest.lock
made=$(touch "$lock" 2>&1) || fail "cannot create $lock: $(system_reason "$made")"
exec 9>>"$lock"
if ! flock -n 9; then
  say "waiting for another download into $dest to finish..."
  flock 9 &
  child=$!
  wait "$child" || fail "cannot lock $lock"
  reaped=$child
  child=""
fi

# Scratch folders of earlier runs that were killed: no other run holds the lock, so none is in use.
for old in "$dest"/.download.??????; do
  if [ -d "$old" ] && [ ! -L "$old" ]; then run rm -rf "$old"; fi
done

# The scratch folder sits inside the models folder, so every install step is a rename.
made=$(mktemp -d "$dest/.download.XXXXXX" 2>&1) || fail "cannot write in $dest: $(system_reason "$made")"
work=$made
note=$work/note
made=$( (blank_note) 2>&1) || fail "cannot write in $dest: $(system_reason "$made")"

manifest | while read -r name sha marker source; do
  [ -n "$name" ] || continue
  if [ -z "$only" ] || [ "$name" = "$only" ]; then say "$name $sha $marker $source"; fi
done >"$work/list"
[ -s "$work/list" ] || fail "unknown model: $only"

count=$(($(wc -l <"$work/list")))
n=0
# The list is read on descriptor 8, so no command in the loop can read it by mistake.
while read -r name sha marker source <&8; do
  n=$((n + 1))
  case $source in
    http://* | https://*) address=$source ;;
    *) address=${base_url%/}/$source ;;
  esac
  file=$work/download
  rm -f "$file"
  if [ "$sha" = unverified ]; then
    if installed "$name" "$sha" "$marker"; then
      say "$name already installed ($n of $count)"
      continue
    fi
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
    if installed "$name" "$sha" "$marker"; then
      say "$name already installed ($n of $count)"
      continue
    fi
    say "downloading $name ($n of $count)..."
    fetch "$address" "$file" || fail "download of $name failed: $reason"
    say "checking $name..."
    hash_file "$file" || fail "$name: cannot read the download"
    case ",$sha," in
      *",$sum,"*) ;;
      *) fail "$name: SHA-256 mismatch for $address: expected $(printf '%s' "$sha" | sed 's/,/ or /g'), got $sum; not installed" ;;
    esac
  fi

  made=$(mkdir -p "$(dirname "$dest/$name")" 2>&1) ||
    fail "cannot create $(dirname "$dest/$name"): $(system_reason "$made")"
  if [ "$marker" = "-" ]; then
    mv -f "$file" "$dest/$name" || fail "cannot install $name"
  else
    say "unpacking $name..."
    rm -rf "$work/unpacked"
    made=$(mkdir "$work/unpacked" 2>&1) || fail "$name: cannot unpack the download: $(system_reason "$made")"
    blank_note
    if ! run tar -xjf "$file" -C "$work/unpacked" 2<>"$note"; then
      unpack_reason
      fail "$name: cannot unpack the download: $reason"
    fi
    new=$work/unpacked/$name
    [ -f "$new/$marker" ] && [ ! -L "$new/$marker" ] || fail "$name: the download lacks $marker"
    mv "$new/$marker" "$work/marker"
    rm -rf "${new:?}/$stamp"
    say "$sum" >"$new/$stamp" || fail "cannot install $name"
    if [ -e "$dest/$name" ] || [ -L "$dest/$name" ]; then
      mv "$dest/$name" "$work/old" || fail "cannot replace $dest/$name"
    fi
    mv "$new" "$dest/$name" || fail "cannot install $name"
    mv "$work/marker" "$dest/$name/$marker" || fail "cannot install $name"
    rm -rf "$work/old"
  fi
  say "$name installed"
done 8<"$work/list"
