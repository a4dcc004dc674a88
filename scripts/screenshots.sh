#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Screenshots of the status item and its menu for the README, on a private X server with a
# tray host: bash scripts/screenshots.sh BUILD_DIR OUT_DIR  (writes OUT_DIR/images/*.png).
# Needs Xvfb, trayer, notification-daemon, dbus and imagemagick (scripts/packages-screenshots.txt).
set -euo pipefail

build=${1:-build}
out=${2:-docs}
images="$out/images"
scene="$build/tests/statusmenu/statusmenu_scene"
mkdir -p "$images"
cmake --build "$build" --target statusmenu_scene scanner_scene quarantine_scene >/dev/null

for tool in Xvfb trayer import convert; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (make deps)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 seconds for file $1 to hold a line matching $3.
wait_for_line() {
  local file=$1 seconds=$2 pattern=$3 waited=0
  until grep -q "$pattern" "$file" 2>/dev/null; do
    (( waited++ < seconds * 10 )) || return 1
    sleep 0.1
  done
}

# A private X server; it names its display once it is ready.
Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for_line "$work/display" 10 '[0-9]' || { cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

trayer --edge top --align right --widthtype pixel --width 200 --height 32 \
  --SetDockType false --transparent false >"$work/trayer.log" 2>&1 &
pids+=($!)

# A home of its own, so the folders are listed as a user's would be.
export HOME="$work/home"
export XDG_STATE_HOME="$HOME/.local/state" XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME/Downloads" "$HOME/Documents"
export QT_QPA_PLATFORM=xcb
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

# shot NAME STATE [scene arguments...]: one picture of the icon (and menus) in that state.
shot() {
  local name=$1
  shift
  local log="$work/$name.log"
  "$scene" "$@" >"$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  if ! wait_for_line "$log" 60 '^READY '; then
    echo "screenshots: the scene for $name did not get ready" >&2
    cat "$log" >&2
    exit 1
  fi
  read -r _ x y w h < <(grep '^READY ' "$log")
  import -window root "$work/$name-full.png"
  convert "$work/$name-full.png" -crop "${w}x${h}+${x}+${y}" +repage "$images/$name.png"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "screenshots: $images/$name.png"
}

folders=("$HOME/Downloads" "$HOME/Documents" /srv/shared)
shot menu-watching watching --folders "${folders[@]}"
shot menu-scanning scanning --menu "${folders[@]}"
for state in stopped watching scanning updating; do
  shot "tray-$state" "$state" "${folders[@]}"
done
# The four tray states side by side, at twice their size.
convert "$images"/tray-{stopped,watching,scanning,updating}.png -scale 200% +append "$images/tray-states.png"
rm -f "$images"/tray-{stopped,watching,scanning,updating}.png
echo "screenshots: $images/tray-states.png"

# The infection picture: the report-only window and its notification as notification-daemon
# draws it (with its action buttons), on a private session bus.
notifier=/usr/lib/notification-daemon/notification-daemon
[ -x "$notifier" ] || { echo "screenshots: $notifier is missing (make deps)" >&2; exit 1; }
read -r bus_address bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -s -d ' ')
pids+=("$bus_pid")
export DBUS_SESSION_BUS_ADDRESS=$bus_address
NO_AT_BRIDGE=1 "$notifier" --replace >"$work/notifier.log" 2>&1 &
pids+=($!)
waited=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true; do
  (( waited++ < 100 )) || { echo "screenshots: notification-daemon did not start" >&2; cat "$work/notifier.log" >&2; exit 1; }
  sleep 0.1
done
scene_log="$work/infection.log"
"$build/tests/scanner/scanner_scene" /home/ann/Downloads/eicar.com Pembrix.EICAR-Test.UNOFFICIAL >"$scene_log" 2>&1 &
scene_pid=$!
pids+=("$scene_pid")
wait_for_line "$scene_log" 60 '^READY$' || { echo "screenshots: the infection scene did not get ready" >&2; cat "$scene_log" >&2; exit 1; }
import -window root "$work/infection-full.png"
convert "$work/infection-full.png" -trim +repage -bordercolor black -border 12 "$images/infection-found.png"
kill "$scene_pid"
wait "$scene_pid" 2>/dev/null || true
echo "screenshots: $images/infection-found.png"

# The companion's Quarantine page, listing what an agent of the scene's own answers on the same
# bus (the infection's notification is still on the screen: the page's own rectangle is taken).
scene_log="$work/quarantine.log"
"$build/tests/companion/quarantine_scene" >"$scene_log" 2>&1 &
scene_pid=$!
pids+=("$scene_pid")
wait_for_line "$scene_log" 60 '^READY ' || { echo "screenshots: the quarantine scene did not get ready" >&2; cat "$scene_log" >&2; exit 1; }
read -r _ x y w h < <(grep '^READY ' "$scene_log")
import -window root "$work/quarantine-full.png"
convert "$work/quarantine-full.png" -crop "${w}x${h}+${x}+${y}" +repage -bordercolor black -border 12 "$images/quarantine-page.png"
kill "$scene_pid"
wait "$scene_pid" 2>/dev/null || true
echo "screenshots: $images/quarantine-page.png"
