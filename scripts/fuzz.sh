#!/bin/sh
# Runs every libFuzzer target of a fuzzing build for a bounded time each and
# prints one line per target: executions, speed, corpus size, and whether it
# found anything. Seeds come from tests/fuzz/corpus/<target> (never written);
# what the run learns goes to <build>/fuzz-work/corpus/<target>, and inputs
# that crash or break a property to <build>/fuzz-work/findings/. Exits 1 when
# any target found something.
set -u
build=${1:?usage: fuzz.sh BUILD_DIR SECONDS}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$build/fuzz-work
mkdir -p "$work/findings"
status=0
printf '%-14s %12s %9s %8s  %s\n' target executions exec/s corpus result
for bin in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  corpus=$work/corpus/$name
  log=$work/$name.log
  mkdir -p "$corpus"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$work/findings/$name-" "$corpus" "$root/tests/fuzz/corpus/$name" \
    >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  units=$(find "$corpus" -type f | wc -l)
  if [ "$rc" -eq 0 ]; then
    result=clean
  else
    result="FOUND (exit $rc): see $log"
    status=1
  fi
  printf '%-14s %12s %9s %8s  %s\n' "$name" "${execs:-?}" "${speed:-?}" "$units" "$result"
done
exit $status
