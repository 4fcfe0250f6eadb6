#!/usr/bin/env bash
# Runs the commands of the README's "Working on it" section, up to the target
# build, as they are written there: the README's own text is cut into its
# command blocks, and each runs in a scratch folder laid out like the top of
# a checkout (build/, examples/, sim/). Only the broker's port 1883 is
# replaced by a free one. Two lines are left out: the configure-and-build
# line and the ctest line build and test the very tree this test runs in.
#
#   working_on_it_test.sh SOURCE_DIR BUILD_DIR
source "$1/scripts/lib.sh"

SRC="$(realpath "$1")"
BUILD="$(realpath "$2")"
STA=00:11:22:33:44:55

WORK="$(mktemp -d "$BUILD/readme-test.XXXXXX")"
AGENT=""
SIM=""
cleanup() {
    local status=$?
    trap - EXIT
    exec 3>&- 2>/dev/null || true
    stop_agent
    [ -z "$SIM" ] || kill -- "-$SIM" 2>/dev/null || true
    end_groups
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    local f
    for f in "$WORK"/*.out "$WORK"/v/log/mqttlog.new; do
        [ -s "$f" ] || continue
        echo "---- last lines of ${f#"$WORK"/}"
        tail -n 20 "$f"
    done
    exit 1
}
pass() { echo "ok: $*"; }

# wait_for FILE TEXT SECONDS: until FILE holds a line with TEXT.
wait_for() {
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# The section's command blocks (indented by four spaces), one file each.
mkdir "$WORK/blocks"
awk -v dir="$WORK/blocks" '
    /^## Working on it/ { on = 1; next }
    on && (/^## / || /^Build for the target/) { exit }
    on && /^    / { if (!inblock) { n++; inblock = 1 } print substr($0, 5) > (dir "/" n ".sh"); next }
    on { inblock = 0 }
' < <(mkdir -p "$WORK/blocks"; cat "$SRC/README.md")
ls "$WORK/blocks"/*.sh >/dev/null 2>&1 || fail "no command blocks in the README's \"Working on it\""

cd "$WORK"
ln -s "$BUILD" build
ln -s "$SRC/examples" examples
ln -s "$SRC/sim" sim
PORT="$(free_port)" || fail "no free loopback port"
for f in blocks/*.sh; do sed -i "s/\\b1883\\b/$PORT/g" "$f"; done

# run_block FILE [OUT]: the block in the foreground, output into OUT.
run_block() { bash -e "$1" >"${2:-/dev/null}" 2>&1; }
# start_sim FILE: the block (a simulator) in a process group of its own,
# output into sim.out, its standard input a FIFO kept open, as a terminal
# would be.
start_sim() {
    local fifo="$WORK/$(basename "$1" .sh).in"
    mkfifo "$fifo"
    setsid bash -c 'exec bash "$0" <"$1" >sim.out 2>&1' "$1" "$fifo" &
    SIM=$!
    exec 3<>"$fifo"
}
stop_sim() {
    kill -- "-$SIM" 2>/dev/null || true
    wait "$SIM" 2>/dev/null || true
    exec 3>&-
    rm -f sim.out
}
# start_agent FILE OUT: the block (an agent in its sandbox) in a process
# group of its own, so that stopping it reaches aproot, which passes the
# signal on to the agent; the block's bash alone would leave them running.
start_agent() {
    setsid bash "$1" >"$2" 2>&1 &
    AGENT=$!
}
stop_agent() {
    [ -n "$AGENT" ] || return 0
    kill -- "-$AGENT" 2>/dev/null || true
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 -- "-$AGENT" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$AGENT" 2>/dev/null || true
    wait "$AGENT" 2>/dev/null || true
    AGENT=""
}

for f in $(ls blocks/*.sh | sort -t/ -k2 -n); do
    text="$(cat "$f")"
    case "$text" in
    *"cmake -S . -B build"*)
        grep -v -e '^cmake ' -e '^(cd build && ctest' "$f" >"$f.run"
        run_block "$f.run" unit.out || fail "$(cat "$f.run")"
        grep -q "PASSED" unit.out || fail "no test passed: $(cat "$f.run")"
        pass "one test binary, one case"
        ;;
    *"bin/rimeload "*)
        run_block "$f" tool.out && grep -qx "OK" tool.out || fail "the tool by hand: $text"
        pass "a tool by hand in a sandbox root, on an image of fwimage"
        ;;
    *"mosquitto -c"*)
        bg bash "$f"
        for ((i = 0; i < 100; i++)); do port_open "$PORT" && break; sleep 0.1; done
        port_open "$PORT" || fail "the broker does not listen on $PORT"
        pass "the broker"
        ;;
    *"bin/acsim "* | *"bin/cloudsim "*)
        start_sim "$f"
        pass "the simulator: ${text%% *}"
        ;;
    *"bin/Fenwire"*)
        start_agent "$f" agent.out
        ;;
    *"tail -F v/log/mqttlog.new"*)
        bg bash "$f" >log.out 2>&1
        wait_for log.out "ap enter run" 60 || fail "no \"ap enter run\" in the log as the README follows it"
        wait_for sim.out "join" 10 || fail "the controller heard no join"
        pass "Fenwire in its sandbox, in the run state, its log followed"
        ;;
    *"fakewifi -d "*"join $STA"*)
        run_block "$f" || fail "the station join"
        wait_for sim.out "$STA" 30 || fail "the controller heard nothing of the station"
        pass "a station joins, the controller hears it"
        stop_agent  # ostrel's part starts its own simulator
        stop_sim
        ;;
    *"bin/ostrel"*)
        start_agent "$f" ostrel.out
        wait_for ostrel.out "enter run" 60 || fail "ostrel did not reach its run state"
        pass "ostrel in its sandbox, in the run state"
        stop_agent
        stop_sim
        ;;
    *)
        fail "a command block this test does not know (add it here): $text"
        ;;
    esac
done
# Each agent was stopped as its part ended: nothing of its sandbox runs on.
for c in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' <"$c" 2>/dev/null | grep -qF -- "--tmp $WORK/t " &&
        fail "a sandbox of the section still runs after its agent was stopped: ${c%/cmdline}"
done
echo "PASS: the README's \"Working on it\" commands, as written"
