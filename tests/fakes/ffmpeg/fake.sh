#!/bin/sh
# A stand-in for ffmpeg and ffprobe. Link it into a folder under either
# name; its behaviour is read from "<name>.mode" beside the link, and every
# call is appended to "calls" there as "<name> <arguments>".
#
# Modes:
#   ok            -version works; ffprobe prints one audio stream, ffmpeg
#                 writes a few bytes to its last argument
#   version-fail  -version exits 1
#   slow-version  -version takes a moment (to widen a race)
#   empty         prints nothing, exit 0
#   na-duration   format duration "N/A", stream duration "12.500000"
#   three-lines   three error lines, the last blank; exit 1
#   exit3         exit 3 without output
#   nowrite       exit 0 writing nothing
#   copy          ffmpeg copies the file after "-i" to its last argument
#                 (so what it was given to read shows in its output)
#   hang          starts a grandchild, records both ids, sleeps
dir=$(dirname "$0")
name=$(basename "$0")
mode=$(cat "$dir/$name.mode" 2>/dev/null || echo ok)
echo "$name $*" >> "$dir/calls"

if [ "$1" = "-version" ]; then
  case "$mode" in
    version-fail) exit 1 ;;
    slow-version) sleep 0.3 ;;
  esac
  echo "$name version fake"
  exit 0
fi

case "$mode" in
  empty) exit 0 ;;
  na-duration)
    echo '{"streams":[{"codec_type":"audio","duration":"12.500000"}],"format":{"duration":"N/A"}}'
    exit 0 ;;
  three-lines)
    printf 'first line\nsecond line\n   \n' >&2
    exit 1 ;;
  exit3) exit 3 ;;
  nowrite) exit 0 ;;
  copy)
    if [ "$name" = "ffmpeg" ]; then
      src=
      while [ $# -gt 1 ]; do
        [ "$1" = "-i" ] && src=$2
        shift
      done
      cat "$src" > "$1" || exit 1
      exit 0
    fi ;;
  hang)
    sleep 300 &
    echo $! > "$dir/grandchild"
    echo $$ > "$dir/leader"
    sleep 300
    exit 0 ;;
esac

if [ "$name" = "ffprobe" ]; then
  echo '{"streams":[{"codec_type":"audio","duration":"1.0"}],"format":{"duration":"1.000000"}}'
else
  for last; do :; done
  printf 'OggS fake audio' > "$last"
fi
exit 0
