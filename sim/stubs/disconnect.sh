#!/bin/sh
# Stand-in for the AP's link recovery script: records each request.
# With STUB_RECORD_FDS set, also the descriptors it was started with, as
# iface_led.sh does, in /tmp/disconnect.fds.
echo "disconnect.sh $*" >> /tmp/disconnect.log
if [ -n "$STUB_RECORD_FDS" ]; then
    fds=$(ls -l /proc/self/fd | sed -n 's/.* \([0-9][0-9]*\) -> /\1 -> /p')
    printf 'disconnect.sh %s\n%s\n' "$*" "$fds" >> /tmp/disconnect.fds
fi
