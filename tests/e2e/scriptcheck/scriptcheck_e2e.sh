#!/usr/bin/env bash
# Runs the built scriptcheck: first the commands of the README's "Checking a
# script" section as they are written there, in a scratch folder laid out
# like the top of a checkout (build/, examples/); then the exit statuses a
# script's CI relies on.
#
#   scriptcheck_e2e.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
SRC="$(realpath "$1")"
BUILD="$(realpath "$2")"
WORK="$(mktemp -d "$BUILD/scriptcheck-e2e.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cd "$WORK" && ln -s "$BUILD" build && ln -s "$SRC/examples" examples && mkdir t

# expect STATUS TEXT CMD...: CMD exits STATUS and prints a line holding TEXT.
expect() {
    local want="$1" text="$2" got; shift 2
    "$@" >out 2>&1
    got=$?
    [ "$got" -eq "$want" ] || { cat out; fail "$* exited $got, not $want"; }
    grep -qF -- "$text" out || { cat out; fail "$*: no \"$text\""; }
}

# The section's commands, in order: each must end clean.
mapfile -t commands < <(sed -n '/^## Checking a script/,/^## /p' "$SRC/README.md" |
                        sed -n 's/^    \(build\/bin\/scriptcheck .*\)$/\1/p')
[ "${#commands[@]}" -ge 4 ] || fail "the README shows ${#commands[@]} scriptcheck commands"
for c in "${commands[@]}"; do
    expect 0 "nothing the agent would refuse or mis-read (exit 0)" bash -c "$c"
done
grep -qF "REPLAY against t/golden: every result as recorded" out || fail "the README's replay"

fenwire=examples/lua/Fenwire.lua
# A runaway function ends at the instruction bound, and the check goes on.
{ cat "$fenwire"; echo 'function AssembleHearbeat() while true do end end'; } >t/runaway.lua
expect 1 "error  AssembleHearbeat: the call fails: script call AssembleHearbeat stopped after 50000000 instructions" \
    build/bin/scriptcheck fenwire t/runaway.lua
expect 1 '"exit": 1' build/bin/scriptcheck fenwire t/runaway.lua --json
# A script from someone else ends no check and lifts no bound: os.exit fails
# its call, and a loop after debug.sethook() is stopped all the same.
{ cat "$fenwire"; echo 'function AssembleHearbeat() os.exit(0) end'; } >t/exits.lua
expect 1 "os.exit is refused: a checked script may not end scriptcheck" \
    build/bin/scriptcheck fenwire t/exits.lua
grep -qF "note   AssembleHearbeat: tried os.exit: refused" out || { cat out; fail "no os.exit note"; }
{ cat "$fenwire"; echo 'function AssembleHearbeat() pcall(debug.sethook) while true do end end'; } >t/unhooks.lua
expect 1 "error  AssembleHearbeat: the call fails: script call AssembleHearbeat stopped after 50000000 instructions" \
    timeout 60 build/bin/scriptcheck fenwire t/unhooks.lua
# A changed message against the recording.
{ cat "$fenwire"; echo 'function AssembleupdateOK(code) return "done " .. code end'; } >t/changed.lua
expect 1 '+   result 1: string "done 2"' build/bin/scriptcheck fenwire t/changed.lua \
    --messages examples/messages/fenwire --replay t/golden
# One message file for one phase: the other phases' parsers are not called.
expect 0 "APParseJoinResponseMessage: not called: no sample join response" \
    build/bin/scriptcheck fenwire "$fenwire" --run examples/messages/fenwire/run/05-update.json
grep -qE '^parseupdateSWconfig +1 ' out || { cat out; fail "--run FILE: no update parsed"; }
# The script's own lines (the sample prints one for a schedule it takes) go
# to standard error: --json gives JSON alone on standard output.
build/bin/scriptcheck ostrel examples/lua/ostrel.lua --messages examples/messages/ostrel --json \
    >out 2>err || fail "--json on the ostrel sample exited $?"
[ "$(head -c 1 out)" = "{" ] || { head -3 out; fail "--json: standard output is not JSON alone"; }
grep -qF "run request 1: schedule of 2 messages on 2 topics" err || { cat err; fail "the script's line"; }
echo 'function' >t/broken.lua
expect 2 "does not load" build/bin/scriptcheck ostrel t/broken.lua
expect 2 "usage: scriptcheck" build/bin/scriptcheck
echo "scriptcheck e2e: ok"
