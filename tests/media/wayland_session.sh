#!/usr/bin/env bash
# Runs a command inside a Wayland desktop of its own: a headless sway (one
# 1280x720 output with a solid background of #20c040, and Xwayland), a
# session bus,
# PipeWire with WirePlumber, and xdg-desktop-portal with its wlroots
# backend (the build of scripts/portal-wlr.sh, which casts without a GPU;
# KREL_PORTAL_WLR names another). sway does not run as root: as root,
# everything runs as the unprivileged user "krel-wayland" (made on first
# use).
# KREL_WAYLAND_ONLY=1 leaves Xwayland out: a desktop of Wayland programs only.
# Usage: wayland_session.sh COMMAND [ARGS...]
set -euo pipefail
backend=${KREL_PORTAL_WLR:-$(cd "$(dirname "$0")/../.." && pwd)/build/tools/xdg-desktop-portal-wlr}
if [ "$(id -u)" = 0 ]; then
  id krel-wayland >/dev/null 2>&1 || useradd --system --create-home krel-wayland
  # The checkout may lie where that user cannot read (root's home): this
  # script, the backend and the test program run from a copy.
  copy=$(mktemp -d /tmp/krel-wayland-run.XXXXXX)
  chmod 755 "$copy"
  cp "$0" "$copy/wayland_session.sh"
  cp "$(dirname "$0")/../support/desktop_session.sh" "$copy/"
  [ -x "$backend" ] && cp "$backend" "$copy/xdg-desktop-portal-wlr"
  cp "$1" "$copy/program"
  shift
  # Programs among the arguments are copied as well.
  args=()
  for arg in "$@"; do
    if [ -f "$arg" ] && [ -x "$arg" ]; then
      cp "$arg" "$copy/"
      arg=$copy/$(basename "$arg")
    fi
    args+=("$arg")
  done
  status=0
  KREL_PORTAL_WLR=$copy/xdg-desktop-portal-wlr KREL_SESSION_HELPER=$copy/desktop_session.sh setpriv --reuid=krel-wayland --regid=krel-wayland --init-groups -- \
    "$copy/wayland_session.sh" "$copy/program" "${args[@]}" || status=$?
  rm -rf "$copy"
  exit $status
fi
[ -x "$backend" ] || { echo "wayland_session.sh: $backend fehlt (scripts/portal-wlr.sh als root)" >&2; exit 1; }
. "${KREL_SESSION_HELPER:-$(dirname "$0")/../support/desktop_session.sh}"
sessionBegin wayland sway swaybar dbus-daemon pipewire wireplumber /usr/libexec/xdg-desktop-portal
export XDG_RUNTIME_DIR=$work/rt HOME=$work/home XDG_CONFIG_HOME=$work/config
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$HOME" "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_RUNTIME_PATH
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman
# A still desktop sends no new pictures: a bar at the top shows a clock that
# changes five times a second, so that every screen cast sees its first one.
cat >"$work/sway.conf" <<'CONF'
output HEADLESS-1 resolution 1280x720 bg #20c040 solid_color
bar {
  position top
  status_command while date +%s.%N; do sleep 0.2; done
}
CONF
[ "${KREL_WAYLAND_ONLY:-0}" = 1 ] && echo "xwayland disable" >>"$work/sway.conf"
sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  WAYLAND_DISPLAY=$(cd "$XDG_RUNTIME_DIR" && ls wayland-[0-9] 2>/dev/null | head -1) || true
  [ -n "$WAYLAND_DISPLAY" ] && break
  sleep 0.05
done
[ -n "$WAYLAND_DISPLAY" ] || { echo "wayland_session.sh: sway startet nicht" >&2; cat "$work/sway.log" >&2; exit 1; }
export WAYLAND_DISPLAY
# X11 programs (and the window list) go through sway's Xwayland, as on a
# usual Wayland desktop: its DISPLAY, as sway hands it to what it starts.
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -1)
export SWAYSOCK
if [ "${KREL_WAYLAND_ONLY:-0}" != 1 ]; then
  swaymsg exec "echo \$DISPLAY >$work/display" >/dev/null
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  DISPLAY=$(cat "$work/display" 2>/dev/null || true)
  export DISPLAY
fi
startBus "$XDG_RUNTIME_DIR/bus"
pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
wireplumber >"$work/wireplumber.log" 2>&1 &
pids+=($!)
# One output, chosen without asking; while the file KREL_TEST_DECLINE_SHARE
# names exists, the chooser declines as a user would.
export KREL_TEST_DECLINE_SHARE=$work/decline-share
printf '[screencast]\nchooser_type=simple\nchooser_cmd=[ -e %s ] || echo HEADLESS-1\n' "$KREL_TEST_DECLINE_SHARE" \
  >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config"
startOwner org.freedesktop.impl.portal.desktop.wlr portal-wlr "$backend" ${KREL_PORTAL_WLR_LOG:+-l $KREL_PORTAL_WLR_LOG}
startPortal wlr.portal
export KREL_PLAY_DATA_DIR=$work/data
mkdir -p "$KREL_PLAY_DATA_DIR"
runReporting "portal portal-wlr" "$@"
