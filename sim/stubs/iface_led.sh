#!/bin/sh
# Stand-in for the AP's LED script: records each LED code it is given.
# With STUB_RECORD_FDS set, also the descriptors it was started with, in
# /tmp/iface_led.fds: the call, then "N -> target" for each descriptor of an
# ls it starts (which adds its own listing and a pipe as 1).
echo "$*" >> /tmp/iface_led.log
if [ -n "$STUB_RECORD_FDS" ]; then
    fds=$(ls -l /proc/self/fd | sed -n 's/.* \([0-9][0-9]*\) -> /\1 -> /p')
    printf 'iface_led.sh %s\n%s\n' "$*" "$fds" >> /tmp/iface_led.fds
fi
