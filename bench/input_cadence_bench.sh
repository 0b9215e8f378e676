#!/usr/bin/env bash
# Measures the input cadence tap in two ways:
#   1. tap_dispatch per event (Google Benchmark, median of 10 repetitions);
#   2. the CPU the observer's tap thread spends while an XTEST generator sends pointer motion
#      and key presses as fast as the X server takes them, with `xinput test-xi2 --root`
#      listening to the same events as a peer, all in one run on a private virtual desktop.
# Usage: bench/input_cadence_bench.sh [SECONDS]   (generator run length, default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}

scripts/install_deps.sh
scripts/build.sh build-bench -DSTRIMLET_BENCH=ON -DSTRIMLET_TESTS=OFF -DCMAKE_BUILD_TYPE=Release

echo "==> tap_dispatch per event (median of 10 repetitions)"
build-bench/bench/input_cadence_bench --benchmark_repetitions=10 \
    --benchmark_report_aggregates_only=true | grep -E '^Benchmark|_median'

state=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    scripts/virtual_desktop.sh stop "$state/desktop" || true
    rm -rf "$state"
}
trap cleanup EXIT

echo "==> Starting a private virtual desktop"
export "$(scripts/virtual_desktop.sh start "$state/desktop")"
mkdir -p "$state/home"

echo "==> Starting the observer (input cadence, 1-second windows) and xinput test-xi2 --root"
HOME="$state/home" build-bench/strimlet --enable-input-cadence --cadence-window-secs 1 \
    >"$state/out" 2>"$state/err" &
observer=$!
pids+=("$observer")
xinput test-xi2 --root >/dev/null 2>&1 &
peer=$!
pids+=("$peer")

echo "==> Waiting for the observer's first window (its tap is connected by then)"
deadline=$((SECONDS + 60))
until grep -qs '"input.cadence"' "$state/out"; do
    [ $SECONDS -lt $deadline ] || { echo "error: no input.cadence line within 60 s; stderr:" >&2; cat "$state/err" >&2; exit 1; }
    sleep 0.1
done

# utime+stime in clock ticks, one "tid ticks" line per thread of process $1.
thread_ticks() {
    for stat in /proc/"$1"/task/*/stat; do
        awk '{ sub(/^.*\) /, ""); print FILENAME, $12 + $13 }' "$stat" 2>/dev/null
    done | sed -E 's#^/proc/[0-9]+/task/([0-9]+)/stat#\1#' | sort
}
process_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$1"/stat; }

thread_ticks "$observer" >"$state/before"
peer_before=$(process_ticks "$peer")

echo "==> Sending XTEST input for $secs s as fast as the X server takes it"
gen=$(build-bench/bench/input_cadence_xtest_gen "$secs")
echo "    $gen"

thread_ticks "$observer" >"$state/after"
peer_after=$(process_ticks "$peer")

read -r motions keys took rate < <(echo "$gen" | awk '{ print $2, $4, $6, $8 }')
events=$(awk -v m="$motions" -v k="$keys" 'BEGIN { print m + 2 * k }')
hz=$(getconf CLK_TCK)

echo "==> Waiting for a quiet window (the tap has caught up with everything sent)"
lines_at_end=$(grep -c '"input.cadence"' "$state/out")
deadline=$((SECONDS + 60))
until tail -n +"$((lines_at_end + 1))" "$state/out" | grep -q '"keystrokes_per_window":0,'; do
    [ $SECONDS -lt $deadline ] || { echo "error: the observer never caught up within 60 s" >&2; exit 1; }
    sleep 0.2
done
counted=$(grep -o '"keystrokes_per_window":[0-9]*' "$state/out" | awk -F: '{ s += $2 } END { print s + 0 }')
moved=$(grep -o '"mouse_distance_px":[0-9]*' "$state/out" | awk -F: '{ s += $2 } END { print s + 0 }')

join "$state/before" "$state/after" | awk -v hz="$hz" -v took="$took" -v events="$events" \
    -v peer_before="$peer_before" -v peer_after="$peer_after" -v keys="$keys" \
    -v counted="$counted" -v rate="$rate" -v moved="$moved" '
    { d = $3 - $2; total += d; if (d > top) top = d }
    END {
        printf "    generator rate: %d events/s (%d key presses, %d motions, releases included in the rate)\n", rate, keys, events - 2 * keys
        printf "    observer tap thread: %.1f%% of one core, %.2f us per event\n", 100 * top / hz / took, 1e6 * top / hz / events
        printf "    observer, all threads: %.1f%% of one core\n", 100 * total / hz / took
        printf "    peer xinput test-xi2 --root: %.1f%% of one core, %.2f us per event\n", 100 * (peer_after - peer_before) / hz / took, 1e6 * (peer_after - peer_before) / hz / events
        printf "    key presses counted by the observer: %d of %d sent; mouse travel %d px\n", counted, keys, moved
    }'
if grep -q 'EQ overflowing' "$state/desktop/xvfb.log"; then
    echo "    note: the X server's own input queue overflowed and dropped events for every listener:"
    grep -m1 'EQ overflowing' "$state/desktop/xvfb.log" | sed 's/^/      /'
fi
