#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build on its seed corpus (fuzz/<name>/corpus, where <name> is
# the target without its fuzz_ prefix), growing a scratch copy of it, JOBS targets at a time, all of
# them within TOTAL_SECONDS of wall time: each target runs TOTAL_SECONDS x JOBS / targets (at least
# 5 s), so that a machine with more cores fuzzes each target longer in the same time. Prints each
# target's executions and the end of the log of any that failed. A finding is written to
# build/fuzz/artifacts/<target>-crash-...; fix it and add it to the target's corpus.
#     scripts/run-fuzz.sh TOTAL_SECONDS JOBS
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
total=${1:-120}
jobs=${2:-$(nproc)}
[ "$jobs" -ge 1 ] || jobs=1
targets=(build/fuzz/bin/fuzz_*)
count=0
for exe in "${targets[@]}"; do [ -x "$exe" ] && count=$((count + 1)); done
seconds=5
if [ "$count" -gt 0 ]; then
  [ "$jobs" -le "$count" ] || jobs=$count
  share=$((total * jobs / count))
  [ "$share" -le "$seconds" ] || seconds=$share
fi
echo "fuzz: $count targets, $jobs at a time, ${seconds}s each (${total}s in all)"
mkdir -p build/fuzz/artifacts
# An undefined behaviour is a finding too, not a line in the log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# fuzz_dcb and fuzz_traceserver run the driver's connection, receive and trace link threads,
# which outlive an input with buffers of their own: libFuzzer's leak check after each input
# reported such a buffer once (not again on the same input). Their leaks are judged at process
# exit instead, by the corpus replays in the asan build and by the asan soak.
leak_check() {
  case $1 in
    fuzz_dcb | fuzz_traceserver) echo -detect_leaks=0 ;;
    *) echo -detect_leaks=1 ;;
  esac
}

run_one() {
  local exe=$1 name seeds work
  name=$(basename "$exe")
  seeds=fuzz/${name#fuzz_}/corpus
  work=build/fuzz/corpus/$name
  rm -rf "$work" && mkdir -p "$work"
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/"
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$(leak_check "$name")" \
    -artifact_prefix="build/fuzz/artifacts/$name-" "$work" >"build/fuzz/$name.log" 2>&1
}

pids=() names=() status=0 found=0
for exe in "${targets[@]}"; do
  [ -x "$exe" ] || continue
  found=1
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$exe" &
  pids+=($!) names+=("$(basename "$exe")")
done
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "build/fuzz/$name.log")
  printf -- '--- %-20s %-6s %s executions in %ss\n' "$name" "$result" "${execs:-?}" "$seconds"
  [ "$result" = ok ] || tail -n 40 "build/fuzz/$name.log"
done
[ "$found" = 1 ] || echo "fuzz: the fuzz build made no fuzz_* target"
exit $status
