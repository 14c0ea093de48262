# Sourced by the benches that run quarn-voice on the stand-in Kokoro voice (from the repository's
# top folder).
# make_standin_models FOLDER: a models folder holding the stand-in voice, espeak-ng's data linked
# into it, and the recogniser's marker file that --serve-tts finds the folder by (only the voice
# is loaded).
make_standin_models() {
  local kokoro="$1/kokoro-multi-lang-v1_0"
  mkdir -p "$1"
  echo marker >"$1/silero_vad.onnx"
  /usr/bin/python3 voice/testdata/kokoro_standin.py "$kokoro"
  ln -s "$(espeak-ng --version | sed -n 's/.*Data at: //p')" "$kokoro/espeak-ng-data"
}
