#!/usr/bin/env bash
# Writes agent/app/startup-order.txt: the functions of kiv-lumo-agent that run while it registers,
# starts again already registered, joins its channel and idles (the idle-figures test), recorded
# with valgrind's callgrind. Optimised builds link the agent with these first and together
# (agent/CMakeLists.txt), so an idle agent maps few pages of its code. Run it again when start-up
# changes much; a stale list costs resident memory, never correctness.
#   scripts/update-startup-order.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
valgrind=$(command -v valgrind) || {
  echo "valgrind is missing: scripts/install-deps.sh installs it" >&2
  exit 2
}
cmake --build "$build" --target kiv-lumo-agent integration_tests idle_reference
agent=$(realpath "$build/agent/kiv-lumo-agent")
work=$(mktemp -d /tmp/startup-order-XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! QUARN_AGENT_LAUNCHER="$valgrind --tool=callgrind --demangle=no --callgrind-out-file=$work/callgrind.%p" \
  QUARN_IDLE_REFERENCE="$build/bench/idle_reference" \
  "$build/tests/integration_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='*IdleFootprintAfterJoining*' >"$work/test.log" 2>&1; then
  tail -40 "$work/test.log" >&2
  echo "the idle test failed under callgrind; the list is left as it was" >&2
  exit 1
fi

# Every function of the agent's own binary that callgrind saw run, by its symbol name: first those
# of the last start (already registered, as an agent starts most of its life), then those only the
# first start ran (the registration), each part sorted.
/usr/bin/python3 - "$agent" "$work"/callgrind.* >"$work/order.txt" <<'PY'
import os, re, sys

binary, outputs = sys.argv[1], sys.argv[2:]
# Callgrind writes a name once as "fn=(id) name" and later as "fn=(id)"; objects likewise.
entry = re.compile(r"^(ob|fn|cob|cfn)=(?:\((\d+)\))?\s*(.*)$")


def functions_run(path):
    names = set()
    known = {"ob": {}, "fn": {}}
    current_object = None
    with open(path, errors="replace") as lines:
        for line in lines:
            m = entry.match(line.rstrip("\n"))
            if not m:
                continue
            kind, ident, name = m.groups()
            table = known["ob" if kind in ("ob", "cob") else "fn"]
            if ident is not None:
                if name:
                    table[ident] = name
                name = table.get(ident, "")
            if kind == "ob":
                current_object = name
            elif kind == "fn" and current_object == binary and name:
                names.add(name)
    return {n for n in names if not n.startswith(("0x", "("))}


# Each process writes its file as it ends, so the last written is the last start.
runs = [functions_run(p) for p in sorted(outputs, key=os.path.getmtime)]
last = runs[-1]
earlier = set().union(*runs[:-1]) - last
for name in sorted(last) + sorted(earlier):
    print(name)
PY
count=$(wc -l <"$work/order.txt")
if [ "$count" -lt 100 ]; then
  echo "only $count functions recorded; the list is left as it was" >&2
  exit 1
fi
mv "$work/order.txt" agent/app/startup-order.txt
echo "agent/app/startup-order.txt: $count functions"
