# Small harness for the package checks: `check NAME COMMAND...` runs one check in a subshell and
# records it; `fail` ends the check; processes a check starts go into `pids` and are ended with
# it. `finish` prints the tally in the form CI reads and fails when any check failed.
# Every wait in these scripts is bounded.
passed=0
failed=0
failures=()

check() {
    local name=$1
    shift
    local log
    log=$(mktemp)
    if (
        pids=()
        trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait' EXIT
        "$@"
    ) >"$log" 2>&1; then
        echo "PASS $name"
        passed=$((passed + 1))
    else
        echo "FAIL $name"
        sed 's/^/    /' "$log" | tail -n 40
        failed=$((failed + 1))
        failures+=("$name")
    fi
    rm -f "$log"
}

# Ends the running check with a message.
fail() {
    echo "$*" >&2
    exit 1
}

finish() {
    local suite=$1
    if [ "$failed" -ne 0 ]; then
        printf 'failed: %s\n' "${failures[@]}"
    fi
    echo "$suite: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
