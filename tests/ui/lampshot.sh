#!/usr/bin/env bash
# Under Xvfb: the lamp shows green once a reply is in, and yellow while a
# reply is awaited (the simulated sensor drops every second reply).
set -euo pipefail
BIN="$1"
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
. "$SRC/scripts/lib/xwindow.sh"

start_scratch

# A program folder of the test's own, so build/comm.set is left alone.
cp "$BIN/sensortool" "$BIN/sensorsim" "$DIR/"
printf '7,19200\r\n' > "$DIR/comm.set"
"$DIR/sensorsim" --com 7 --fault drop:2 --log "$DIR/sim.log" > "$DIR/sim.out" &
SIM=$!
for _ in $(seq 100); do [ -L "$DIR/dosdevices/com7" ] && break; sleep 0.05; done
[ -L "$DIR/dosdevices/com7" ] || fail "the simulator published no port"

start_xvfb || fail "no Xvfb"
"$DIR/sensortool" &
TOOL=$!
WINDOW=$(find_window) || fail "no window"

expect_lamp() { # rgb, after the nth request was seen
    local shot="$DIR/shot.png" seen=""
    for _ in $(seq 40); do
        import -window "$WINDOW" "$shot"
        seen=$(pixel_of "$shot" "$LAMP_X" "$LAMP_Y")
        [ "$seen" = "$1" ] && return 0
        sleep 0.05
    done
    fail "lamp is $seen, expected $1"
}

expect_lamp "40,250,2" # green before any exchange
click_in_window "$WINDOW" "$DO_ONCE_X" "$DO_ONCE_Y"
wait_for_lines "$DIR/sim.log" "TX " 1 || fail "no reply to the first query"
expect_lamp "40,250,2"
click_in_window "$WINDOW" "$DO_ONCE_X" "$DO_ONCE_Y"
wait_for_lines "$DIR/sim.log" "RX " 2 || fail "second query not sent"
expect_lamp "250,238,2"
echo "lampshot: green after a reply, yellow while one is awaited"
echo "1 passed, 0 failed"
