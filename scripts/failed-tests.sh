#!/usr/bin/env bash
# scripts/failed-tests.sh <build folder>...
# What each test that failed in the last ctest run of a build folder said
# where it failed: GoogleTest's failure messages and the sanitizers'
# reports, or the end of its output when it has neither (a timeout, a
# crash). The test command prints it after its summary, so that the end of
# a long log, which may be all that is kept of a run, still tells why.
set -uo pipefail
for dir in "$@"; do
  failed="$dir/Testing/Temporary/LastTestsFailed.log"
  log="$dir/Testing/Temporary/LastTest.log"
  [ -s "$failed" ] && [ -f "$log" ] || continue
  # Lines "<number>:<name>".
  while IFS= read -r entry; do
    name=${entry#*:}
    echo "----- $dir: $name"
    awk -v name="$name" '
      BEGIN { head = "^[0-9]+/[0-9]+ Testing: "; shown = 0; n = 0 }
      !inside && $0 ~ head && substr($0, index($0, ": ") + 2) == name { inside = 1; next }
      !inside { next }
      $0 == "\"" name "\" end time" || index($0, "\"" name "\" end time:") == 1 { exit }
      {
        tail[n % 40] = $0; n++
        if ($0 ~ /: Failure$/ || $0 ~ /(ERROR|WARNING): (Address|Thread|Leak|UndefinedBehavior)Sanitizer/ ||
            $0 ~ /runtime error:/) { printing = 60 }
        if ($0 ~ /^\[  FAILED  \]/ && printing > 0) { print; printing = 0; shown++; next }
        if (printing > 0 && shown < 200) { print; printing--; shown++ }
      }
      END {
        if (shown > 0) exit
        first = n > 40 ? n - 40 : 0
        for (i = first; i < n; i++) print tail[i % 40]
      }' "$log"
  done <"$failed"
done
