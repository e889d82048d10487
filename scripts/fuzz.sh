#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz/ for SECONDS seconds (default 30), all at once, each on a
# scratch copy of its seed corpus in fuzz/corpus/NAME (new inputs land in the scratch folder,
# not in the repository). A crash leaves its input as build-fuzz/crash-* and fails the run.
#   scripts/fuzz.sh [SECONDS] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  build-fuzz/fuzz/"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix=build-fuzz/crash-"$t"- \
    "$work/$t" fuzz/corpus/"$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${targets[$i]}: $(grep -E '^Done [0-9]+ runs' "$work/${targets[$i]}.log" || echo done)"
  else
    echo "fuzz ${targets[$i]} FAILED:"
    tail -n 40 "$work/${targets[$i]}.log"
    failed=1
  fi
done
exit $failed
