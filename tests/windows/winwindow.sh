#!/usr/bin/env bash
# The real window of the Windows build under Wine on Xvfb: a click on "单次"
# sends the measurement query to the simulated sensor on COM11, the yellow
# lamp shows while the reply is awaited (Wine 8 delivers no reply from a
# pseudo-terminal to Qt Serial Port), and the screenshot is kept as demo.png.
set -euo pipefail
WINBUILD="$1"
HOSTBUILD="$2"
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
. "$SRC/scripts/lib/xwindow.sh"
: "${WINEPREFIX:?}" "${WINE:=/usr/lib/wine/wine64}"

start_scratch

# A program folder of the test's own, with its comm.set naming COM11.
cp "$WINBUILD/sensortool.exe" "$DIR/"
printf '11,19200\r\n' > "$DIR/comm.set"
"$HOSTBUILD/sensorsim" --log "$DIR/sim.log" > "$DIR/sim.out" &
SIM=$!
for _ in $(seq 100); do [ -s "$DIR/sim.out" ] && break; sleep 0.05; done
DEVICE=$(head -n1 "$DIR/sim.out")
[ -n "$DEVICE" ] || fail "the simulator served no device"
ln -sfn "$DEVICE" "$WINEPREFIX/dosdevices/com11"

start_xvfb || fail "no Xvfb"
# A Wine session that began without a display (the offscreen tests) would give
# this program's windows to a desktop process that draws nowhere: start anew.
"$(dirname "$WINE")/wineserver" -k 2>/dev/null || true
"$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
# The real Windows platform plugin, drawing through Wine onto the X server.
"$WINE" "$DIR/sensortool.exe" &
TOOL=$!
WINDOW=$(find_window 90) || fail "no window"
sleep 1 # let Wine map and paint it

shot="$DIR/shot.png"
expect_lamp() { # rgb
    local seen=""
    for _ in $(seq 60); do
        import -window "$WINDOW" "$shot"
        seen=$(pixel_of "$shot" "$LAMP_X" "$LAMP_Y")
        [ "$seen" = "$1" ] && return 0
        sleep 0.1
    done
    cp "$shot" "$WINBUILD/demo.png"
    fail "lamp is $seen, expected $1 (screenshot in $WINBUILD/demo.png)"
}

expect_lamp "40,250,2" # green before any exchange
click_in_window "$WINDOW" "$DO_ONCE_X" "$DO_ONCE_Y"
wait_for_lines "$DIR/sim.log" "RX 01 03 00 00 00 03 05 CB" 1 || fail "the query did not reach the simulator"
expect_lamp "250,238,2"
cp "$shot" "$WINBUILD/demo.png"
echo "wine_window: the query reached the simulator, the yellow lamp shows; screenshot $WINBUILD/demo.png"
echo "1 passed, 0 failed"
