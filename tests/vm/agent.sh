#!/bin/sh
# SPDX-License-Identifier: MIT
# The test guest's agent: serves the host's commands on the virtio port
# ivadi.control. A line "ID COMMAND" runs COMMAND in the background, its
# stdout and stderr in the files ID.out and ID.err of the folder that the
# kernel's command line names (ivadi.out=PATH); the port then gets
# "started ID PID" and, when it ends, "done ID STATUS".
out=
for word in $(cat /proc/cmdline); do
    case "$word" in ivadi.out=*) out=${word#ivadi.out=} ;; esac
done
port=
for name in /sys/class/virtio-ports/*/name; do
    [ "$(cat "$name")" = ivadi.control ] && port=/dev/$(basename "$(dirname "$name")")
done
if [ -z "$port" ] || [ -z "$out" ]; then
    echo "agent: no control port or no ivadi.out" >&2
    exit 1
fi
exec 3<>"$port"
echo ready >&3
while read -r id command <&3; do
    (
        sh -c "$command" </dev/null >"$out/$id.out" 2>"$out/$id.err" 3>&- &
        echo "started $id $!" >&3
        wait $!
        echo "done $id $?" >&3
    ) &
done
