#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says, with Debian's
# clang-format 14 (another version formats some constructs differently, so the version is
# pinned). Usage: check_format.sh [--fix]   (--fix formats the files in place instead)
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
    "") ;;
    --fix) fix=1 ;;
    *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

tool=clang-format-14
command -v "$tool" >/dev/null || {
    echo "error: $tool is missing; scripts/install_deps.sh installs it (Debian: clang-format-14)" >&2
    exit 1
}

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.mm')
if [ $fix -eq 1 ]; then
    echo "==> Formatting ${#files[@]} C++ files with $tool"
    printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$tool" -i --style=file
    exit 0
fi
echo "==> Checking the formatting of ${#files[@]} C++ files with $tool"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$tool" --dry-run -Werror --style=file \
        2>"$report"; then
    # One line per file that would change (clang-format names every differing spot); any
    # other failure (an unreadable .clang-format, say) as clang-format told it.
    unformatted=$(grep -E ': error: code should be clang-formatted' "$report" \
        | sed 's/:[0-9]*:[0-9]*: error: .*//' | sort -u)
    if [ -z "$unformatted" ]; then
        cat "$report" >&2
        echo "error: $tool failed (its message above)" >&2
        exit 1
    fi
    sed 's/^/  /' <<<"$unformatted" >&2
    echo "error: the files above are not formatted as .clang-format says; run scripts/check_format.sh --fix" >&2
    exit 1
fi
echo "==> Every C++ file is formatted"
