#!/usr/bin/env bash
# Instructions of one read of soap_bench's answer against one bare pugixml
# parse of the same bytes, counted by callgrind (the wall-clock ratio that
# soap_bench prints moves by a third from run to run; this one does not).
#   bench/soap_instructions.sh [soap_bench binary] [drivers] [properties]
set -euo pipefail
bin=${1:-build/default/bin/soap_bench}
shift || true
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$bin" --once "$@" >/dev/null 2>"$out/log" ||
  { cat "$out/log" >&2; exit 1; }
count() { # the events of the dump taken at the named point
  local f
  f=$(grep -l "^desc: Trigger: Client Request: $1\$" "$out"/cg.* | head -1)
  awk '/^summary:/ { print $2; exit }' "$f"
}
bare=$(count bare)
read=$(count read)
awk -v b="$bare" -v r="$read" 'BEGIN {
  printf "  bare parse:        %7.1f M instructions\n", b / 1e6
  printf "  read:              %7.1f M instructions = %.2f x bare parse\n", r / 1e6, r / b
}'
