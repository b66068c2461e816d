#!/usr/bin/env bash
# Regenerates speech16k.wav, the test speech of the codec tests: a few sentences in several
# espeak-ng voices, resampled to 16 kHz mono 16-bit with sox. Needs Debian's espeak-ng and sox;
# the tests only read the committed WAV.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
i=0
while IFS='|' read -r voice text; do
  espeak-ng -v "$voice" -s 150 -w "$tmp/part$i.wav" "$text"
  sox "$tmp/part$i.wav" -r 16000 -c 1 -b 16 "$tmp/r$i.wav" norm -3
  i=$((i + 1))
done <<'LINES'
en-us|The quick brown fox jumps over the lazy dog.
en+f3|Please call Stella, she sells sea shells.
de|Zwei Boxkämpfer jagen Eva quer durch Sylt.
en-gb+m3|Six sharp scissors and a shiny whistle.
LINES
sox "$tmp"/r*.wav -r 16000 -c 1 -b 16 speech16k.wav
soxi speech16k.wav
