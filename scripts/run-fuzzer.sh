#!/bin/sh
# Runs one libFuzzer target for $DOSSAR_FUZZ_SECONDS seconds, read now rather
# than when the build was configured.
#   run-fuzzer.sh <default seconds> <fuzzer> [libFuzzer arguments...]
# When the target fails, every input it wrote (crash, leak, timeout, oom) is
# printed in hexadecimal with the command that rebuilds the file and replays
# it: the files stay in the build directory, a CI log is all that survives.
set -eu
default=$1
fuzzer=$2
shift 2
seconds=${DOSSAR_FUZZ_SECONDS:-$default}
case "$seconds" in
  '' | *[!0-9]* | 0)
    echo "run-fuzzer.sh: DOSSAR_FUZZ_SECONDS must be a positive number of seconds, not '$seconds'" >&2
    exit 2
    ;;
esac
name=$(basename "$fuzzer")
# A directory of this run's own, so only what this run wrote is reported.
artifacts="$PWD/fuzz-artifacts/$name"
rm -rf "$artifacts"
mkdir -p "$artifacts"
# The options that decide whether an input fails, for the replay command.
replay_options=
for arg in "$@"; do
  case "$arg" in
    -rss_limit_mb=* | -timeout=* | -malloc_limit_mb=*) replay_options="$replay_options $arg" ;;
  esac
done
# libFuzzer stops itself after -max_total_time; the outer limit only catches a
# run that never gets going (a hang before the first input, a stuck exit).
status=0
timeout --kill-after=10 $((seconds + 120)) "$fuzzer" -max_total_time="$seconds" -artifact_prefix="$artifacts/" "$@" ||
  status=$?
[ "$status" -eq 0 ] && exit 0

root=$(cd "$(dirname "$0")/.." && pwd)
shown=$(realpath --relative-to="$root" "$fuzzer" 2>/dev/null || echo "$fuzzer")
case "$shown" in ../*) shown=$fuzzer ;; esac
max_shown=262144
found=0
for input in "$artifacts"/*; do
  [ -f "$input" ] || continue
  found=1
  file=$(basename "$input")
  size=$(wc -c <"$input" | tr -d ' ')
  {
    echo
    echo "==== $name failed on $file ($size bytes)"
    if [ "$size" -gt "$max_shown" ]; then
      echo "(longer than $max_shown bytes, not shown: $input)"
    else
      echo "==== to reproduce, from the source directory:"
      echo "python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))' > $file <<'HEX'"
      od -An -v -tx1 "$input" | tr -d ' \n' | fold -w 128
      echo
      echo "HEX"
      echo "ASAN_OPTIONS=detect_leaks=1 $shown$replay_options $file"
    fi
    echo "===="
  } >&2
done
if [ "$found" -eq 0 ]; then
  echo "==== $name failed (exit status $status) without writing an input" >&2
fi
exit "$status"
