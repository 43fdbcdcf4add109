#!/usr/bin/env bash
# Lists the C++ files whose layout differs from .clang-format and fails when
# there is any; fails too when a Markdown file does not read as Markdown (the
# damage clang-format does to one: see md_check below). Arguments narrow the
# check to some files or folders.
#   scripts/check-format.sh                 # every tracked .cpp, .h and .md
#   scripts/check-format.sh crypto/rus      # one folder
# Fix a listed C++ file with: clang-format -i <file>. Never run clang-format
# over anything else: it formats any file it is given as C++, Markdown
# included (`clang-format -i $(git diff --name-only)` did that to
# docs/ARCHITECTURE.md). Format the C++ files of a change with
#   git diff --name-only -z -- '*.cpp' '*.cc' '*.h' '*.hpp' | xargs -0 -r clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# Sources of the repository (new files too); build folders and seed corpora
# are not code.
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${@:-.}" | grep -E '\.(cpp|cc|h|hpp)$' | grep -v '^tests/fuzz/corpus/' || true)
mapfile -t md_files < <(git ls-files --cached --others --exclude-standard -- "${@:-.}" | grep -E '\.md$' | grep -v '^tests/fuzz/corpus/' || true)
if [ ${#files[@]} -eq 0 ] && [ ${#md_files[@]} -eq 0 ]; then
  echo "check-format: no C++ or Markdown files to check" >&2
  exit 2
fi

# Markdown: markdownlint-cli2 with .markdownlint-cli2.jsonc (headings "# X"
# with their blank lines, tables with as many cells as their header, no prose
# indented into code blocks, lists and emphasis whole), then what the linter
# takes for prose: a table row cut off before its last "|", a table's
# delimiter row broken into "-- -", an arrow split into "< -", a fence whose
# language word was joined with the line after it.
md_check() {
  local rc=0
  if ! command -v markdownlint-cli2 >/dev/null; then
    echo "check-format: markdownlint-cli2 not found (scripts/install-deps.sh installs it)" >&2
    return 2
  fi
  markdownlint-cli2 --no-globs "${md_files[@]}" >/dev/null 2>"$md_log" || rc=1
  grep -E '^[^ ].*:[0-9]+(:[0-9]+)? ' "$md_log" || true
  awk '
    FNR == 1 { fence = 0 }
    /^ *(```|~~~)/ { if (!fence && $0 ~ /^ *(```|~~~) *[^ `]* +[^ ]/) { bad("fence line joined with its text") } fence = !fence; next }
    fence { next }
    /^ *\|/ && $0 !~ /\| *$/ { bad("table row without its closing \"|\"") }
    /\| *-- +- *\|/ { bad("table delimiter broken into \"-- -\"") }
    / < -[A-Za-z`]/ { bad("arrow split into \"< -\"") }
    function bad(what) { printf "%s:%d: %s: %s\n", FILENAME, FNR, what, substr($0, 1, 60); found = 1 }
    END { exit found }' "${md_files[@]}" || rc=1
  return $rc
}

# One clang-format per batch of files, in parallel (its start-up costs more
# than formatting a file); a file is listed when it would change, which
# clang-format reports as "FILE:LINE:COL: error: code should be
# clang-formatted".
differ=()
[ ${#files[@]} -eq 0 ] || mapfile -t differ < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 64 -P "${JOBS:-$(nproc)}" sh -c '
    cf=$1; shift
    "$cf" --dry-run -Werror --ferror-limit=1 "$@" 2>&1 >/dev/null |
      sed -n "s/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: error: code should be clang-formatted.*/\1/p"' sh "$clang_format" |
  sort -u)

failed=0
echo "check-format: ${#files[@]} C++ files checked with $("$clang_format" --version | head -n 1)"
if [ ${#differ[@]} -gt 0 ]; then
  echo "check-format: ${#differ[@]} files differ from .clang-format:"
  printf '  %s\n' "${differ[@]}"
  failed=1
fi
if [ ${#md_files[@]} -gt 0 ]; then
  md_log=$(mktemp)
  trap 'rm -f "$md_log"' EXIT
  md_rc=0
  md_check || md_rc=$?
  [ $md_rc -ne 2 ] || exit 2
  echo "check-format: ${#md_files[@]} Markdown files checked with $(markdownlint-cli2 --help 2>&1 | head -n 1)"
  if [ $md_rc -ne 0 ]; then
    echo "check-format: Markdown files above do not read as Markdown (was clang-format run over them?)"
    failed=1
  fi
fi
[ $failed -eq 0 ] || exit 1
echo "check-format: all files match"
