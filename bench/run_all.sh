#!/usr/bin/env bash
# Runs every benchmark that is built and prints one table: figure, ours, reference, ratio.
# A benchmark that is not built, or that fails, is reported and skipped.
#
#     bench/run_all.sh [build folder] [--quick]     (default: build; --quick shortens the idle
#                                                   windows and the runs of footprint_bench)
# The pipeline benchmarks and footprint_bench need root and cupsd, like the CUPS tests.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build
quick=()
for a in "$@"; do
  case "$a" in
    --quick) quick=(--quick) ;;
    *) build="$a" ;;
  esac
done
bench="$build/bench"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
rows="$out/rows"
: >"$rows"

row() { printf '%s|%s|%s|%s\n' "$1" "$2" "$3" "$4" >>"$rows"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a != "-") printf "%.3g", a / b; else print "-" }'; }

# Runs one benchmark into $out/NAME.log; answers false when it is missing or fails.
run() {
  local name=$1
  shift
  if [ ! -x "$bench/$name" ]; then
    echo "== $name: not built, skipped"
    row "$name" "not built" "-" "-"
    return 1
  fi
  echo "== $name $*"
  if ! "$bench/$name" "$@" 2>&1 | tee "$out/$name.log"; then
    echo "== $name failed"
    row "$name" "failed" "-" "-"
    return 1
  fi
}

# A number after a label in a log: field NUMBER counted from the label.
after() { grep -m1 -- "$2" "$out/$1.log" | sed -n "s/.*$2[^0-9]*\([0-9.]*\).*/\1/p"; }

if run escpos_bench; then
  copy=$(awk '/^memcpy of the raster/ { print $(NF-2) }' "$out/escpos_bench.log")
  for f in "encode, fresh stream" "encode, kept buffer"; do
    v=$(awk -v f="$f" 'index($0, f) == 1 { print $(NF-2) }' "$out/escpos_bench.log")
    row "ESC/POS $f (MB/s; ref: memcpy)" "$v" "$copy" "$(ratio "$v" "$copy")"
  done
fi

if run realtime_parser_bench; then
  split=$(after realtime_parser_bench "split into events:")
  full=$(after realtime_parser_bench "split and read messages:")
  ref_split=-
  ref_full=-
  # The npm reference, when it is in bench/ with its packages installed: its output carries the
  # same two labels.
  for script in bench/*.mjs; do
    [ -f "$script" ] && [ -d bench/node_modules ] && command -v node >/dev/null || continue
    echo "== node $script"
    if node "$script" 2>&1 | tee "$out/parser_reference.log"; then
      ref_split=$(after parser_reference "split into events:")
      ref_full=$(after parser_reference "split and read messages:")
    fi
  done
  row "event stream: split (MB/s)" "$split" "${ref_split:--}" "$(ratio "$split" "${ref_split:--}")"
  row "event stream: split and read (MB/s)" "$full" "${ref_full:--}" "$(ratio "$full" "${ref_full:--}")"
fi

if run pipeline_bench; then
  log="$out/pipeline_bench.log"
  m=$(sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' "$log" | head -1)
  p=$(sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p' "$log" | head -1)
  b=$(sed -n 's/.*drained in \([0-9.]*\) ms.*/\1/p' "$log" | head -1)
  row "event to CUPS, renderer answering at once: median (ms; ref: aim)" "$m" 100 "$(ratio "$m" 100)"
  row "event to CUPS, renderer answering at once: p99 (ms)" "$p" - -
  row "burst of 100 drained (ms; ref: aim)" "$b" 5000 "$(ratio "$b" 5000)"
fi

if run program_pipeline_bench; then
  log="$out/program_pipeline_bench.log"
  m=$(grep -m1 "accepted by CUPS" "$log" | sed -n 's/.*median \([0-9.]*\) ms.*/\1/p')
  p=$(grep -m1 "accepted by CUPS" "$log" | sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p')
  row "event to CUPS, the real program: median (ms; ref: aim)" "$m" 100 "$(ratio "$m" 100)"
  row "event to CUPS, the real program: p99 (ms)" "$p" - -
fi

if run footprint_bench "${quick[@]}"; then
  sed -n 's/^= //p' "$out/footprint_bench.log" | while IFS='|' read -r f o r q; do
    row "$(echo "$f" | xargs)" "$(echo "$o" | xargs)" "$(echo "$r" | xargs)" "$(echo "$q" | xargs)"
  done
fi

echo
awk -F'|' '
  { f[NR] = $1; o[NR] = $2; r[NR] = $3; q[NR] = $4; if (length($1) > w) w = length($1) }
  END {
    printf "%-*s  %12s  %12s  %8s\n", w, "figure", "ours", "reference", "ratio"
    for (i = 1; i <= NR; i++) printf "%-*s  %12s  %12s  %8s\n", w, f[i], o[i], r[i], q[i]
  }' "$rows"
