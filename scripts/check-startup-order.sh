#!/bin/sh
# Checks that the start-up order list still names the agent's functions: code changes rename and
# add functions, and a list that finds few of them no longer keeps an idle agent's code together.
#   scripts/check-startup-order.sh AGENT_BINARY ORDER_LIST [MIN_PERCENT]   (default 95)
set -eu
binary="$1"
list="$2"
min="${3:-95}"
export LC_ALL=C
sorted=$(mktemp)
trap 'rm -f "$sorted"' EXIT
sort -u "$list" >"$sorted"
listed=$(grep -c . "$sorted")
found=$(nm "$binary" | awk '{print $NF}' | sort -u | comm -12 - "$sorted" | grep -c . || true)
percent=$((found * 100 / listed))
echo "startup order: $found of $listed listed functions are in $binary ($percent%)"
if [ "$percent" -lt "$min" ]; then
  echo "fewer than $min%: run scripts/update-startup-order.sh to record the list again" >&2
  exit 1
fi
