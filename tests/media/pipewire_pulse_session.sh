#!/usr/bin/env bash
# Runs a command against PipeWire's PulseAudio server instead of PulseAudio:
# a private PipeWire with WirePlumber and pipewire-pulse in a runtime folder
# of their own, with the null sink "krel_null" as the default output and the
# null source "krel_mic" as the default input, as scripts/services.sh sets
# up PulseAudio.
# Usage: pipewire_pulse_session.sh COMMAND [ARGS...]
set -euo pipefail
. "$(dirname "$0")/../support/desktop_session.sh"
sessionBegin pipewire-pulse pipewire wireplumber pipewire-pulse pactl dbus-daemon
export XDG_RUNTIME_DIR=$work/rt
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset PULSE_SERVER PULSE_RUNTIME_PATH
startBus "$work/bus"
pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
wireplumber >"$work/wireplumber.log" 2>&1 &
pids+=($!)
pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info | grep -q "PipeWire" || { echo "pipewire_pulse_session.sh: pipewire-pulse antwortet nicht" >&2; exit 1; }
pactl load-module module-null-sink sink_name=krel_null sink_properties=device.description=KrelNull >/dev/null
pactl load-module module-null-sink media.class=Audio/Source/Virtual sink_name=krel_mic >/dev/null
# WirePlumber takes new devices as defaults only after a moment.
for _ in $(seq 100); do
  pactl set-default-sink krel_null 2>/dev/null && pactl set-default-source krel_mic 2>/dev/null &&
    pactl info | grep -q "Default Sink: krel_null" && break
  sleep 0.05
done
runReporting "pipewire wireplumber pipewire-pulse" "$@"
