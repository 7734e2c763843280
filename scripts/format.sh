#!/usr/bin/env bash
# Formats the C++ sources (include/ src/ tests/ tools/ bench/ examples/ python/src/) with the
# repository's .clang-format, using clang-format 14: other versions break lines
# differently, so the check would fail on code formatted by them.
#
#     bash scripts/format.sh           # rewrite every file that differs
#     bash scripts/format.sh --check   # change nothing; list the files that differ, fail if any
#     bash scripts/format.sh --diff    # change nothing; show the changes, fail if any
set -euo pipefail
cd "$(dirname "$0")/.."

mode=apply
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  --diff) mode=diff ;;
  *) echo "usage: scripts/format.sh [--check|--diff]" >&2; exit 2 ;;
esac

formatter=
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null && "$candidate" --version | grep -q 'version 14\.'; then
    formatter=$candidate
    break
  fi
done
if [ -z "$formatter" ]; then
  echo "scripts/format.sh: clang-format 14 not found (bash scripts/install-deps.sh test installs it)" >&2
  exit 1
fi

# Tracked and new files alike, but nothing git ignores (such as build/).
dirs=(include src tests tools bench examples python/src)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${dirs[@]}" |
                       grep -E '\.(h|hpp|c|cc|cpp)$' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' \
                       -o -name '*.cpp' \) | sort)
fi

if [ "$mode" = apply ]; then
  "$formatter" -i --style=file "${files[@]}"
  exit 0
fi

differing=0
for f in "${files[@]}"; do
  if ! "$formatter" --style=file "$f" | cmp -s "$f" -; then
    differing=$((differing + 1))
    if [ "$mode" = diff ]; then
      "$formatter" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
    else
      echo "not formatted: $f ($("$formatter" --style=file "$f" | diff "$f" - | grep -c '^<') lines differ)"
    fi
  fi
done
if [ "$differing" -gt 0 ]; then
  echo "$differing of ${#files[@]} files are not formatted: run bash scripts/format.sh" >&2
  exit 1
fi
echo "all ${#files[@]} files formatted"
