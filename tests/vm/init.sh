#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The test guest's init: mounts what the host shares (ivadi.mounts=TAG:PATH:ro|rw,...
# on the kernel's command line), loads the modules, then serves the host's
# commands on the virtio port ivadi.control. A line "ID COMMAND" runs COMMAND
# in the background, its stdout and stderr in ivadi.out's ID.out and ID.err;
# the port then gets "started ID PID" and, when it ends, "done ID STATUS".
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
while read -r module; do
    insmod "/modules/$module" || echo "init: insmod $module failed" >&2
done </modules/order

out=
for word in $(cat /proc/cmdline); do
    case "$word" in
    ivadi.mounts=*)
        for mount in $(echo "${word#ivadi.mounts=}" | tr , ' '); do
            tag=${mount%%:*} rest=${mount#*:}
            path=${rest%:*} mode=${rest##*:}
            mkdir -p "$path"
            mount -t 9p -o "trans=virtio,version=9p2000.L,msize=512000,$mode" "$tag" "$path" ||
                echo "init: cannot mount $tag on $path" >&2
        done ;;
    ivadi.out=*) out=${word#ivadi.out=} ;;
    esac
done

port=
for name in /sys/class/virtio-ports/*/name; do
    [ "$(cat "$name")" = ivadi.control ] && port=/dev/$(basename "$(dirname "$name")")
done
if [ -z "$port" ]; then
    echo "init: no control port" >&2
    poweroff -f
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
poweroff -f
