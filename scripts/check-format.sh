#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted with the repository's .clang-format
# (Debian's clang-format 14). `scripts/check-format.sh --fix` formats them in place.
#
# The files are those git knows (tracked, or new and not ignored); in a copy without git, or on a
# machine without it, every .cpp and .h file outside the ignored folders (build*, .cache, .git).
# Finding no file at all is an error, never a pass.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

files=()
if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
  how="git ls-files"
else
  mapfile -t files < <(find . \( -name '.git' -o -path './build*' -o -path './.cache' \) -prune \
    -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | LC_ALL=C sort)
  how="find (no git work tree here)"
fi
# A file git still lists but that was deleted and not yet committed has nothing to check.
existing=()
for f in "${files[@]}"; do
  [ -f "$f" ] && existing+=("$f")
done
files=("${existing[@]}")
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no C++ files found in $PWD (listed with $how)" >&2
  exit 1
fi

if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  echo "check-format: ${#files[@]} files formatted in place"
  exit 0
fi
unformatted=()
for f in "${files[@]}"; do
  clang-format "$f" | cmp -s - "$f" || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-format: not formatted with .clang-format (run scripts/check-format.sh --fix):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
