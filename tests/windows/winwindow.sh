#!/usr/bin/env bash
# The real window of the Windows build under Wine on Xvfb, run from a program
# folder named 传感器工具 (or, given a third argument, from that folder, where
# an installer or the zip put it), against the simulated sensor on COM11:
#   - "单次" to station 9, which is not there: the lamp turns yellow and stays
#     so; then to station 1: the query goes out, the lamp turns green, and the
#     three values read back from the window (selected and copied, as an
#     operator would) are the reply's; the screenshot is kept as demo.png;
#   - "循环" at 200 ms for 3 s, then "停止": every query answered, the two
#     counters show the same number (their drawn digits are compared) and
#     both changed while polling, so every tick sent one query and its reply
#     came back as one event;
#   - a new rate picked and "保存设置": comm.set beside the program rewritten.
#
#   winwindow.sh WINBUILD HOSTBUILD [PROGRAM-FOLDER]
set -euo pipefail
WINBUILD="$1"
HOSTBUILD="$2"
INSTALLED="${3:-}"
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
. "$SRC/scripts/lib/xwindow.sh"
: "${WINEPREFIX:?}" "${WINE:?}"
WINESERVER="$(dirname "$WINE")/wineserver"

start_scratch
if [ -n "$INSTALLED" ]; then
    APP="$INSTALLED"
else
    APP="$DIR/传感器工具"
    mkdir -p "$APP"
    cp "$WINBUILD/sensortool.exe" "$APP/"
fi
printf '11,19200\r\n' > "$APP/comm.set"
"$HOSTBUILD/sensorsim" --log "$DIR/sim.log" > "$DIR/sim.out" &
SIM=$!
for _ in $(seq 100); do [ -s "$DIR/sim.out" ] && break; sleep 0.05; done
DEVICE=$(head -n1 "$DIR/sim.out")
[ -n "$DEVICE" ] || fail "the simulator served no device"
ln -sfn "$DEVICE" "$WINEPREFIX/dosdevices/com11"

start_xvfb || fail "no Xvfb"
# A Wine session that began without a display (the offscreen tests) would give
# this program's windows to a desktop process that draws nowhere: start anew.
"$WINESERVER" -k 2>/dev/null || true
"$WINESERVER" -w 2>/dev/null || true
# Started here, so that it holds none of this test's output streams (it
# writes a dump of its objects when it ends) and goes 3 s after the last
# program.
"$WINESERVER" -p3 < /dev/null > /dev/null 2>&1
# The real Windows platform plugin, drawing through Wine onto the X server.
(cd "$APP" && exec "$WINE" "$APP/sensortool.exe") &
TOOL=$!
WINDOW=$(find_window 90) || fail "no window"
sleep 1 # let Wine map and paint it

shot="$DIR/shot.png"
keep_shot() { cp "$shot" "$WINBUILD/demo.png"; }
expect_lamp() { # rgb
    local seen=""
    for _ in $(seq 60); do
        import -window "$WINDOW" "$shot"
        seen=$(pixel_of "$shot" "$LAMP_X" "$LAMP_Y")
        [ "$seen" = "$1" ] && return 0
        sleep 0.1
    done
    keep_shot
    fail "lamp is $seen, expected $1 (screenshot in $WINBUILD/demo.png)"
}
requests() { grep -c '^RX ' "$DIR/sim.log" || true; }
replies() { grep -c '^TX ' "$DIR/sim.log" || true; }

# --- one query ---------------------------------------------------------------
# To a station that is not there first: the lamp, green since start-up, turns
# yellow and stays so, since nothing answers.
set_box_text "$WINDOW" "$STATION_X" "$STATION_Y" 9
click_in_window "$WINDOW" "$DO_ONCE_X" "$DO_ONCE_Y"
wait_for_lines "$DIR/sim.log" "RX 09 03 00 00 00 03" 1 || fail "the query to station 9 did not reach the simulator"
expect_lamp "$LAMP_YELLOW"
sleep 0.5
expect_lamp "$LAMP_YELLOW"
set_box_text "$WINDOW" "$STATION_X" "$STATION_Y" 1
click_in_window "$WINDOW" "$DO_ONCE_X" "$DO_ONCE_Y"
wait_for_lines "$DIR/sim.log" "RX 01 03 00 00 00 03 05 CB" 1 || fail "the query did not reach the simulator"
wait_for_lines "$DIR/sim.log" "TX " 1 || fail "the simulator did not answer"
expect_lamp "$LAMP_GREEN"
sleep 0.3 # the values' repaint
import -window "$WINDOW" "$shot"
keep_shot
shown=""
for box in 0 1 2; do
    shown="$shown $(copy_box_text "$WINDOW" "${VALUE_X[$box]}" "${VALUE_Y[$box]}")"
done
[ "$shown" = " 101.32 25.3 50" ] || fail "the window shows$shown, expected 101.32 25.3 50"
echo "wine_window: 单次 to an absent station left the lamp yellow; to station 1 it showed 101.32, 25.3 and 50 with the green lamp"

# --- polling at 200 ms for 3 s -----------------------------------------------
set_box_text "$WINDOW" "$TIMER_SET_X" "$TIMER_SET_Y" 200
import -window "$WINDOW" "$DIR/before.png"
before=$(requests)
before_replies=$(replies) # the query to station 9 went unanswered
click_in_window "$WINDOW" "$POLL_X" "$POLL_Y"
sleep 3
click_in_window "$WINDOW" "$STOP_X" "$STOP_Y"
sleep 0.5 # the last reply
sent=$(($(requests) - before))
answered=$(($(replies) - before_replies))
[ "$sent" -ge 10 ] && [ "$sent" -le 17 ] || fail "$sent queries in 3 s of polling at 200 ms"
[ "$answered" -eq "$sent" ] || fail "$sent queries, $answered replies"
sleep 0.3
import -window "$WINDOW" "$shot"
same_digits "$shot" "$ERRCOUNTER_BOX" "$COUNTER_BOX" ||
    { keep_shot; fail "the counters differ after polling (screenshot in $WINBUILD/demo.png)"; }
for box in "$ERRCOUNTER_BOX" "$COUNTER_BOX"; do
    box_changed "$DIR/before.png" "$shot" "$box" ||
        { keep_shot; fail "a counter ($box) did not climb while polling (screenshot in $WINBUILD/demo.png)"; }
done
echo "wine_window: 循环 sent $sent queries, each answered, and the counters climbed and agree"

# --- a new rate saved --------------------------------------------------------
pick_in_list "$WINDOW" "$RATE_LIST_X" "$RATE_LIST_Y" Up # 19200 -> 14400
click_in_window "$WINDOW" "$SAVE_X" "$SAVE_Y"
wait_for_bytes "$APP/comm.set" '11,14400\r\n' || fail "comm.set holds $(bytes_of "$APP/comm.set")"
close_message_box
echo "wine_window: 保存设置 wrote 11,14400 into $(basename "$APP")/comm.set"
echo "1 passed, 0 failed"
