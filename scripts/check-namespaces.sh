#!/usr/bin/env bash
# Checks that a symbol's full name tells its file: every namespace a source file of a layer opens
# at the top level starts with `quarn::<layer>`, followed by `::<role>` for a file in a role
# folder (agent/store/src/store/db/x.h: `quarn::store::db`, or one more level below it). Nothing
# of agent/ or quarn_utils/ is declared directly in `quarn`. A block that only forward-declares
# classes of another place (`namespace quarn::client::backend { class DorvaleClient; }`) is
# allowed: it names where they are.
set -euo pipefail
cd "$(dirname "$0")/.."

if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    'agent/*.cpp' 'agent/*.h' 'quarn_utils/*.cpp' 'quarn_utils/*.h')
else
  mapfile -t files < <(find agent quarn_utils -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-namespaces: no source files found" >&2
  exit 1
fi

# True when the block opened at line $2 of file $1 holds nothing but `class X;` / `struct X;`.
only_forward_declarations() {
  awk -v start="$2" 'NR > start {
      if ($0 ~ /^}/) { exit ok ? 0 : 1 }
      if ($0 ~ /^(class|struct) [A-Za-z_0-9]+;$/) { ok = 1; next }
      if ($0 ~ /^[[:space:]]*$/) next
      exit 1
    }' "$1"
}

bad=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  # agent/<layer>/src/<layer>/[<role>/]<file>
  IFS=/ read -r -a parts <<<"$f"
  [ "${#parts[@]}" -ge 5 ] && [ "${parts[2]}" = src ] || continue
  layer=${parts[3]}
  expected="quarn::$layer"
  if [ "${#parts[@]}" -ge 6 ]; then expected="$expected::${parts[4]}"; fi
  while IFS=: read -r line ns; do
    if [ "$ns" != "$expected" ] && [[ "$ns" != "$expected::"* ]] &&
      ! only_forward_declarations "$f" "$line"; then
      echo "$f:$line: namespace $ns (expected $expected)" >&2
      bad=1
    fi
  done < <(grep -nE '^(inline )?namespace quarn(::[A-Za-z_0-9]+)* *\{' "$f" |
    sed -E 's/^([0-9]+):(inline )?namespace ([A-Za-z_0-9:]+).*/\1:\3/')
done
if [ "$bad" != 0 ]; then
  echo "check-namespaces: the namespaces above do not name their files' layer and role folder" >&2
  exit 1
fi
echo "check-namespaces: ${#files[@]} files, every namespace names its layer and role folder"
