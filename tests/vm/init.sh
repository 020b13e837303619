#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The test guest's init: loads the modules and mounts what the host shares
# (ivadi.mounts=TAG:PATH:ro|rw,... on the kernel's command line), then either
# runs the agent (agent.sh, here in the initramfs) or, with ivadi.root=TAG,
# boots systemd on the host's root shared as TAG, made writable by a tmpfs
# overlay, with the files of ivadi.files=PATH copied over it first and the
# script PATH.sh run in it.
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

root= files= prefix=
for word in $(cat /proc/cmdline); do
    case "$word" in
    ivadi.root=*) root=${word#ivadi.root=} ;;
    ivadi.files=*) files=${word#ivadi.files=} ;;
    esac
done
ninep() { mount -t 9p -o "trans=virtio,version=9p2000.L,msize=512000,$3" "$1" "$2"; }
if [ -n "$root" ]; then
    mkdir -p /lower /layer /newroot
    ninep "$root" /lower ro || echo "init: cannot mount the root $root" >&2
    mount -t tmpfs -o mode=0755 tmpfs /layer
    mkdir -p /layer/upper /layer/work
    mount -t overlay -o lowerdir=/lower,upperdir=/layer/upper,workdir=/layer/work overlay /newroot
    prefix=/newroot
fi
for word in $(cat /proc/cmdline); do
    case "$word" in
    ivadi.mounts=*)
        for mount in $(echo "${word#ivadi.mounts=}" | tr , ' '); do
            tag=${mount%%:*} rest=${mount#*:}
            path=${rest%:*} mode=${rest##*:}
            mkdir -p "$prefix$path"
            ninep "$tag" "$prefix$path" "$mode" || echo "init: cannot mount $tag on $path" >&2
        done ;;
    esac
done
if [ -n "$root" ]; then
    if [ -n "$files" ]; then
        cp -a "$prefix$files/." /newroot/
        chroot /newroot /bin/sh "$files.sh" || echo "init: $files.sh failed" >&2
    fi
    # The host's marks of a container: systemd would then take the kernel's
    # command line for the host's and ignore it.
    rm -f /newroot/.dockerenv /newroot/run/.containerenv
    umount /proc /sys /tmp
    mount --move /dev /newroot/dev
    mount --move /run /newroot/run
    exec switch_root /newroot /usr/lib/systemd/systemd
fi
/bin/sh /agent.sh
poweroff -f
