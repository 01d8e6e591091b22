#!/bin/bash
# Runs a command inside a test world built by build_world.py: a private mount namespace whose root is
# the world's root folder, with /usr, /etc, /dev, /proc and /sys borrowed read-only from this machine,
# the fake macOS tools laid over /usr/bin, /usr/sbin and /usr/libexec, and each drive mounted under
# /Volumes as a file system of its own. The command runs as the world's user (uid 501, gid 20) with
# HOME=/Users/ann and TMPDIR in /var/folders, so ownership rules behave as on a Mac.
#
#   enter.sh [OPTIONS] WORLD [COMMAND [ARG...]]    a fresh namespace for one command (default: sh)
#   enter.sh --hold [--bind PATH]... WORLD         set up a namespace, print "ready", and keep it
#                                                  until standard input ends
#   enter.sh --join PID [OPTIONS] COMMAND...       run a command in the namespace held by PID
#
# OPTIONS: --root (run as root inside instead of the user), --env NAME=VALUE (repeatable),
#          --cwd DIR (default: the home folder), --bind PATH (a path of this machine, shown read-only
#          at the same path inside; repeatable; not with --join).
#
# As root, the namespace is made with `unshare -m`. Without root it uses a user namespace
# (`unshare -rm`): then this machine's user stands for root inside and commands cannot change to
# uid 501, so ownership checks are weaker. Nothing is mounted outside the namespace, and this
# machine's own folders are never written: they are mounted read-only inside.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=world.env
. "$here/world.env"

die() {
    echo "enter.sh: $*" >&2
    exit 2
}

mode=run as_root=0 switch_user=0 join_pid='' cwd=$WORLD_HOME world=''
extra_env=() binds=()
while [ $# -gt 0 ]; do
    case "$1" in
    --hold) mode=hold ;;
    --join)
        mode="join"
        join_pid=${2:?--join needs a process id}
        shift
        ;;
    --root) as_root=1 ;;
    --env)
        extra_env+=("${2:?--env needs NAME=VALUE}")
        shift
        ;;
    --cwd)
        cwd=${2:?--cwd needs a folder}
        shift
        ;;
    --bind)
        binds+=("${2:?--bind needs a path}")
        shift
        ;;
    --inside)
        mode=inside-${2:?}
        switch_user=${3:?}
        shift 2
        ;;
    --)
        shift
        break
        ;;
    -h | --help)
        sed -n '2,20p' "$0"
        exit 0
        ;;
    -*) die "unknown option $1" ;;
    *) break ;;
    esac
    shift
done
if [ "$mode" != join ]; then
    world=${1:?usage: enter.sh [OPTIONS] WORLD [COMMAND...]}
    shift
    world=$(cd "$world" && pwd)
    [ -d "$world/root" ] || die "$world is not a world built by build_world.py"
fi
[ $# -gt 0 ] || [ "$mode" = hold ] || [ "$mode" = inside-hold ] || set -- /bin/sh

# The command line that runs inside, as the world's user (or root) with a Mac-like environment.
# switch_user is 1 when the namespace has every id (made as root), so the command can become uid 501.
inner_command() {
    local envs=(PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 "${extra_env[@]}")
    if [ "$as_root" = 1 ]; then
        inner=(env -i -C / HOME=/var/root USER=root LOGNAME=root SHELL=/bin/sh "${envs[@]}" "$@")
        return
    fi
    envs=(HOME="$WORLD_HOME" USER="$WORLD_USER" LOGNAME="$WORLD_USER" SHELL=/bin/sh TMPDIR="$WORLD_TMPDIR"
        "${envs[@]}")
    inner=(env -i -C "$cwd" "${envs[@]}" "$@")
    if [ "$switch_user" = 1 ]; then
        inner=(setpriv --reuid="$WORLD_UID" --regid="$WORLD_GID" --init-groups -- "${inner[@]}")
    fi
}

# A path of this machine shown at the same place inside the new root: read-only unless rw is given.
borrow() { # SOURCE TARGET [rw]
    local src=$1 dst=$2
    if [ -d "$src" ]; then mkdir -p "$dst"; else
        mkdir -p "$(dirname "$dst")"
        [ -e "$dst" ] || : >"$dst"
    fi
    mount --rbind "$src" "$dst"
    [ "${3:-ro}" = rw ] && return
    # Every mount under the bind, deepest last, becomes read-only in this namespace only.
    findmnt -rn -o TARGET -R "$dst" | while read -r m; do
        m=$(printf '%b' "$m")
        mount -o remount,bind,ro "$m" 2>/dev/null || true
    done
}

setup_namespace() {
    local R=$world/root
    mount --bind "$R" "$R"

    borrow /usr "$R/usr"
    borrow /etc "$R/etc"
    mount --bind "$world/etc/passwd" "$R/etc/passwd"
    mount --bind "$world/etc/group" "$R/etc/group"
    mount -o remount,bind,ro "$R/etc/passwd"
    mount -o remount,bind,ro "$R/etc/group"
    for d in bin sbin lib lib32 lib64 libx32; do
        if [ -d "/$d" ] && [ ! -L "/$d" ]; then borrow "/$d" "$R/$d"; fi
    done
    borrow /dev "$R/dev" rw
    borrow /proc "$R/proc" rw
    borrow /sys "$R/sys"
    for b in "${binds[@]}"; do
        case "$b" in /*) ;; *) die "--bind needs an absolute path: $b" ;; esac
        borrow "$b" "$R$b"
    done

    # The fake tools go over the folders they live in on a Mac, as read-only overlays whose upper
    # layers are the fakes; /bin/launchctl lands in /usr/bin where /bin links there.
    declare -A layers=()
    local sub target
    for sub in bin sbin usr/bin usr/sbin usr/libexec usr/share; do
        [ -d "$world/tools/$sub" ] || continue
        target=$(readlink -f "/$sub")
        [ -d "$target" ] || die "this machine has no /$sub to lay the fake tools over"
        layers[$target]="${layers[$target]:+${layers[$target]}:}$world/tools/$sub"
    done
    for target in "${!layers[@]}"; do
        mount -t overlay larkspin-tools -o "lowerdir=${layers[$target]}:$target" "$R$target"
    done
    # The tools' call log and the replies tests set; the drives' contents, for plug-drive.sh.
    mount --bind "$world/state" "$R$WORLD_TOOLS_SHARE/state"
    mount --bind "$world/drives" "$R$WORLD_TOOLS_SHARE/drives"
    mount -o remount,bind,ro "$R$WORLD_TOOLS_SHARE/drives"

    # The world's root becomes /, and this machine's root is let go.
    mkdir -p "$R/.oldroot"
    pivot_root "$R" "$R/.oldroot"
    cd /
    umount -l /.oldroot
    rmdir /.oldroot

    # Each drive is a file system of its own, as a plugged-in disk is.
    local name
    cut -f1 "$WORLD_TOOLS_SHARE/drives/drives.tsv" | while IFS= read -r name; do
        sh "$WORLD_TOOLS_SHARE/plug-drive.sh" in "$name"
    done
}

case "$mode" in
run | hold)
    # Start again inside a private mount namespace; the same script does the setting up there.
    switch_user=0
    [ "$(id -u)" = 0 ] && switch_user=1
    args=(--inside "$mode" "$switch_user")
    [ "$as_root" = 1 ] && args+=(--root)
    for e in "${extra_env[@]}"; do args+=(--env "$e"); done
    for b in "${binds[@]}"; do args+=(--bind "$b"); done
    args+=(--cwd "$cwd" "$world" "$@")
    if [ "$(id -u)" = 0 ]; then
        exec unshare -m --propagation private -- "$0" "${args[@]}"
    fi
    exec unshare -rm --propagation private -- "$0" "${args[@]}"
    ;;
inside-run)
    setup_namespace
    inner_command "$@"
    exec "${inner[@]}"
    ;;
inside-hold)
    setup_namespace
    echo ready
    # The namespace lives as long as this process; it ends when the holder closes our input.
    read -r _ || true
    exit 0
    ;;
join)
    [ -e "/proc/$join_pid/ns/mnt" ] || die "no process $join_pid"
    enter=(nsenter -t "$join_pid" -m -r -w)
    switch_user=0
    if [ "$(readlink "/proc/$join_pid/ns/user")" != "$(readlink /proc/self/ns/user)" ]; then
        enter=(nsenter -t "$join_pid" -U --preserve-credentials -m -r -w)
    elif [ "$(id -u)" = 0 ]; then
        switch_user=1
    fi
    inner_command "$@"
    exec "${enter[@]}" -- "${inner[@]}"
    ;;
esac
