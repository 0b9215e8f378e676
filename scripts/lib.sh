# Shell helpers shared by strimlet's scripts. Source it; it does nothing on its own.

say() { echo "==> $*" >&2; }

# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND until it succeeds. On time-out it says
# what it waited for, prefixed with $WAIT_FOR_WHO (the script's own name for itself) and
# followed by $WAIT_FOR_HINT (where to look), and returns 1.
wait_for() {
    local deadline=$((SECONDS + $1)); local what=$2; shift 2
    until "$@" >/dev/null 2>&1; do
        if [ $SECONDS -ge $deadline ]; then
            echo "${WAIT_FOR_WHO:-error}: timed out waiting for $what${WAIT_FOR_HINT:+; $WAIT_FOR_HINT}" >&2
            return 1
        fi
        sleep 0.05
    done
}

# Background processes (track PID...) and stop steps (at_exit COMMAND) are undone when the
# script ends, however it ends: processes first, then the steps, last added first.
tracked_pids=()
exit_steps=()
track() { tracked_pids+=("$@"); }
at_exit() { exit_steps+=("$*"); }
run_exit_steps() {
    local pid i
    for pid in "${tracked_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${tracked_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for ((i = ${#exit_steps[@]} - 1; i >= 0; i--)); do eval "${exit_steps[$i]}" || true; done
}
clean_up_on_exit() {
    trap run_exit_steps EXIT
    trap 'exit 130' INT TERM
}
