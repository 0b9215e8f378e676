#!/usr/bin/env bash
# The report page of a day-long capture: bench/report_bench.sh [LINES] (default 100000).
# Makes the capture with bench/report_capture.py, then times scripts/report.py with GNU time
# (elapsed seconds, peak resident memory) three times.
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-100000}
work=$(mktemp -d "${TMPDIR:-/tmp}/strimlet-report-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
command -v /usr/bin/time >/dev/null || { echo "error: GNU time is missing; install the package time" >&2; exit 1; }
echo "==> Making a capture of $lines lines"
/usr/bin/python3 bench/report_capture.py "$lines" >"$work/capture.jsonl"
echo "==> Capture: $(wc -l <"$work/capture.jsonl") lines, $(du -h "$work/capture.jsonl" | cut -f1); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in 1 2 3; do
    /usr/bin/time -f "run $run: %e s elapsed, %U s user, %M KiB peak" \
        /usr/bin/python3 scripts/report.py "$work/capture.jsonl" -o "$work/page.html" >/dev/null
done
echo "==> Page: $(du -h "$work/page.html" | cut -f1)"
