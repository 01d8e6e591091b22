#!/bin/sh
# Plugs a drive of the test world in (or out), inside the world's namespace, as root:
#   plug-drive.sh in NAME     mounts /Volumes/NAME as a file system of its own, filled with the contents
#                             the world was built with (drives/NAME), read-only when the table says ro
#   plug-drive.sh out NAME    detaches it at once, as a forced unmount does (files held open stay
#                             readable), and removes its folder under /Volumes, as macOS does
set -eu
share=/usr/share/larkspin-world
action=$1 name=$2
mount_point="/Volumes/$name"

if [ "$action" = out ]; then
    umount -l "$mount_point"
    rmdir "$mount_point"
    exit 0
fi

tab=$(printf '\t')
row=$(grep "^$name$tab" "$share/drives/drives.tsv") || {
    echo "plug-drive.sh: no drive named $name" >&2
    exit 2
}
source=$(printf '%s\n' "$row" | cut -f2)
access=$(printf '%s\n' "$row" | cut -f3)
size=$(printf '%s\n' "$row" | cut -f4)
# With every id available (a namespace made as root) the drive belongs to the world's user, as an
# external disk's files appear on a Mac; in a user namespace made without root only root exists.
owner="uid=0,gid=0"
if [ "$(awk 'NR == 1 {print $3}' /proc/self/uid_map)" = 4294967295 ]; then
    # shellcheck source=world.env
    . "$share/world.env"
    owner="uid=$WORLD_UID,gid=$WORLD_GID"
fi
mkdir -p "$mount_point"
mount -t tmpfs -o "size=$size,mode=0755,$owner" "$source" "$mount_point"
cp -a "$share/drives/$name/." "$mount_point/"
if [ "$access" = ro ]; then mount -o remount,bind,ro "$mount_point"; fi
