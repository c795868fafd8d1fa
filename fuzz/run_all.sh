#!/usr/bin/env bash
# Runs every built fuzz target for the given number of seconds, at most `jobs` at a time,
# each from a scratch copy of its corpus. Fails when any target finds a crash; the crashing
# input is kept in fuzz/findings/.
#
#   run_all.sh [build dir] [seconds] [jobs]
set -u
build=${1:-build-fuzz}
seconds=${2:-20}
jobs=${3:-$(nproc)}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$here/findings"
names=()
for bin in "$build"/*_fuzz; do
  [ -x "$bin" ] || continue
  # Keep at most `jobs` targets running.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  name=$(basename "$bin" _fuzz)
  mkdir -p "$work/$name"
  [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$work/$name/" 2>/dev/null
  # fuzz/<target>.options, when present, adds flags of the target's own (one line).
  extra=()
  [ -f "$here/$name.options" ] && read -r -a extra <"$here/$name.options"
  (
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "${extra[@]}" -artifact_prefix="$here/findings/${name}-" "$work/$name" >"$work/$name.log" 2>&1
    echo $? >"$work/$name.rc"
  ) &
  names+=("$name")
done
wait
status=0
for i in "${!names[@]}"; do
  if [ "$(cat "$work/${names[$i]}.rc" 2>/dev/null)" = 0 ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/${names[$i]}.log" | grep -o '[0-9]*$')
    echo "fuzz ${names[$i]}: ok (${runs:-?} runs)"
  else
    echo "fuzz ${names[$i]}: FAILED"
    tail -n 40 "$work/${names[$i]}.log"
    status=1
  fi
done
exit $status
