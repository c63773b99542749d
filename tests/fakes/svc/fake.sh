#!/bin/sh
# A stand-in for systemctl, launchctl and tmutil: every call appends its
# program name and arguments (one line, words separated by spaces) to
# $FAKESVC_DIR/calls.log, then answers from $FAKESVC_DIR/<program>.script.
#
# A script line is "<exit code> [output]"; the Nth call of a program takes
# the Nth line and every call after the last line takes the last one, so
# "37", "37", "0" answers 37 twice, then 0 for good. "\n" in the output is
# a line break. A line "hang" sleeps until killed. No script: exit 0, no
# output.
prog=$(basename "$0")
dir=${FAKESVC_DIR:?FAKESVC_DIR is not set}
printf '%s' "$prog" >>"$dir/calls.log"
for a in "$@"; do printf ' %s' "$a" >>"$dir/calls.log"; done
printf '\n' >>"$dir/calls.log"
script="$dir/$prog.script"
[ -f "$script" ] || exit 0
n=0
[ -f "$dir/$prog.count" ] && n=$(cat "$dir/$prog.count")
n=$((n + 1))
echo "$n" >"$dir/$prog.count"
lines=$(wc -l <"$script")
[ "$n" -gt "$lines" ] && n=$lines
line=$(sed -n "${n}p" "$script")
[ "$line" = "hang" ] && exec sleep 3600
code=${line%% *}
case "$line" in
  *" "*) out=${line#* }; printf '%b\n' "$out" ;;
esac
exit "$code"
