#!/bin/sh
# A macOS system tool inside the test world. It prints a recorded output chosen by its arguments
# (tools.tsv), or the reply a test set for exactly these arguments, and writes every call to a log so
# tests can see which tools the engine ran.
share=/usr/share/larkspin-world
name=${0##*/}
tab=$(printf '\t')

# One line per call: the path it was called by, then each argument, separated by tabs.
{
    printf '%s' "$0"
    for a in "$@"; do printf '\t%s' "$a"; done
    printf '\n'
} >>"$share/state/calls.log" 2>/dev/null

# A reply set by a test is keyed by the tool's name and its exact arguments.
key=$({
    printf '%s' "$name"
    for a in "$@"; do printf '\t%s' "$a"; done
} | sha256sum | cut -c1-32)
reply="$share/state/replies/$key"
# A test holding this call learns that it started, and lets it go on when it is ready.
if [ -f "$reply.hold" ]; then
    : >"$reply.reached"
    while [ ! -e "$reply.open" ]; do sleep 0.05; done
fi
if [ -f "$reply.out" ] || [ -f "$reply.err" ]; then
    [ -f "$reply.out" ] && cat "$reply.out"
    [ -f "$reply.err" ] && cat "$reply.err" >&2
    status=0
    [ -f "$reply.status" ] && status=$(cat "$reply.status")
    exit "$status"
fi

args="$*"
while IFS="$tab" read -r tool pattern fixture status stream; do
    case "$tool" in '#'* | '') continue ;; esac
    [ "${tool##*/}" = "$name" ] || continue
    # The pattern is deliberately unquoted: it is a glob.
    # shellcheck disable=SC2254
    case "$args" in
    $pattern)
        if [ "$fixture" != "-" ]; then
            if [ "$stream" = 2 ]; then cat "$share/fixtures/$fixture" >&2; else cat "$share/fixtures/$fixture"; fi
        fi
        exit "$status"
        ;;
    esac
done <"$share/tools.tsv"

echo "$name: the test world has no recorded output for: $args" >&2
exit 64
