#!/bin/sh
# Runs a command on a private session bus with a private, unlocked Secret Service
# (gnome-keyring) whose keyrings live in a temporary folder.
set -eu
if [ "${TEMBRA_IN_PRIVATE_BUS:-}" != 1 ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT INT TERM
    mkdir -m 0700 "$work/runtime"
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY TEMBRA_IN_PRIVATE_BUS=1 HOME="$work" XDG_DATA_HOME="$work/data" \
        XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" \
        dbus-run-session -- "$0" "$@" || status=$?
    exit "$status"
fi
# A throw-away keyring for this run: it needs a non-empty password to unlock.
printf '%s' "private-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null
status=0
"$@" || status=$?
# The daemon leaves with the bus; end it here by its own id all the same.
pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ { print $2 }') || true
[ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
exit "$status"
