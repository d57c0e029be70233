#!/usr/bin/env bash
# Runs `make check` N times (default 10) beside two CPU-bound processes, as
# on a busy CI machine of two cores, and counts the runs that passed. Each
# run's output is kept in a log folder; the summary line is
# "check-under-load: P passed, F failed". Stops the load on every way out.
#   scripts/check-under-load.sh [N] [make arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
shift || true
logs=$(mktemp -d "${TMPDIR:-/tmp}/check-under-load.XXXXXX")

load=()
stop_load() { [ ${#load[@]} -eq 0 ] || kill "${load[@]}" 2>/dev/null || true; }
trap stop_load EXIT
for _ in 1 2; do
  (while :; do :; done) &
  load+=($!)
done

passed=0 failed=0
for i in $(seq "$runs"); do
  start=$(date +%s)
  if make check "$@" >"$logs/run$i.log" 2>&1; then
    passed=$((passed + 1)) result=passed
  else
    failed=$((failed + 1)) result="FAILED (log: $logs/run$i.log)"
  fi
  echo "check-under-load: run $i of $runs $result in $(($(date +%s) - start)) s"
done
echo "check-under-load: logs in $logs"
echo "check-under-load: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
