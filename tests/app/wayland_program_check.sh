#!/usr/bin/env bash
# The real program on a Wayland desktop (inside tests/media/wayland_session.sh):
# in game mode with no X11 game it records the screen through the portal
# and says why; "--clip", as a key bound in the compositor runs it, saves a
# clip of the screen; its notice shows at the top right (an X11 window
# through Xwayland; without Xwayland a surface on the compositor's overlay
# layer), never as a window that the compositor tiles and focuses; and
# SIGTERM ends it in order.
# Usage: wayland_program_check.sh KREL-PLAY
set -euo pipefail
exe=$1
log="$KREL_PLAY_DATA_DIR/krel-play.log"
fail() {
  echo "wayland_program_check: $*" >&2
  tail -20 "$log" "$KREL_PLAY_DATA_DIR/out.txt" >&2 || true
  exit 1
}
waitFor() { for _ in $(seq "$2"); do eval "$1" && return 0; sleep 0.1; done; return 1; }
# Portable: the copy runs where it is instead of installing itself.
export PULSE_SERVER=unix:/nonexistent/krel-no-sound KREL_PLAY_PORTABLE=1

"$exe" >"$KREL_PLAY_DATA_DIR/out.txt" 2>&1 &
program=$!
trap 'kill $program 2>/dev/null || true' EXIT
waitFor 'grep -q "Nur Spiel: kein erkennbares Spiel – der Bildschirm wird aufgenommen" "$log"' 100 ||
  fail "keine Bildschirmaufnahme im Spielmodus"
waitFor 'grep -q "Wayland: Spiele außerhalb von Xwayland sind nicht erkennbar" "$log"' 100 ||
  fail "kein Hinweis zum Spielmodus"
grep -q "Bildschirmfreigabe über das Portal" "$log" || fail "nicht über das Portal"
sleep 1 # pictures in the buffer

"$exe" --clip || fail "--clip endet nicht mit 0"
waitFor 'grep -q "Clip gespeichert: " "$log"' 100 || fail "kein Clip"
clip=$(sed -n 's/.*Clip gespeichert: //p' "$log" | tail -1)
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$clip")
[ "${frames:-0}" -gt 10 ] || fail "Clip mit ${frames:-0} Bildern: $clip"

if [ -n "${DISPLAY:-}" ]; then
  # 'ID "Clip gespeichert · 60 s": (…)  WxH+X+Y  +X+Y' in the X11 tree, its
  # right edge near the screen's (1280), its top near the top.
  waitFor 'xwininfo -root -tree | grep -q "\"Clip gespeichert"' 30 || fail "kein Hinweisfenster unter X11"
  read -r w h x y < <(xwininfo -root -tree | grep "\"Clip gespeichert" | head -1 |
    sed -E 's/.* ([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+ +\+(-?[0-9]+)\+(-?[0-9]+)$/\1 \2 \3 \4/')
  [ $((x + w)) -gt 1200 ] && [ $((x + w)) -le 1280 ] && [ "$y" -lt 80 ] || fail "Hinweis bei ${w}x${h}+$x+$y"
else
  # On the screen: the notice's dark face a little inside the top right
  # corner where the desktop is green, and nothing at the centre.
  pixel() { grim -g "$1,$2 1x1" -t ppm - | tail -c 3 | od -An -tu1 | tr -s ' '; }
  dark() { read -r r g b < <(pixel "$1" "$2"); [ "$g" -lt 100 ]; }
  waitFor 'dark 1250 40' 10 || fail "kein Hinweis oben rechts ($(pixel 1250 40))"
  ! dark 640 400 || fail "der Hinweis liegt in der Mitte"
fi
! swaymsg -t get_tree | grep -q '"shell": "xdg_shell"' || fail "ein Fenster als Wayland-Fenster im Compositor"

kill -TERM $program
wait $program || fail "Ende mit $?"
grep -q "KREL Play beendet" "$log" || fail "kein geordnetes Ende"
echo "wayland_program_check: ok"
