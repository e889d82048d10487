#!/bin/sh
# Runs a command with no session bus to reach: no bus address, no X display to autolaunch one
# from, and an empty runtime folder.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -m 0700 "$work/runtime"
status=0
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_RUNTIME_DIR="$work/runtime" \
    "$@" || status=$?
exit "$status"
