# Helpers for driving the real window under a virtual X server (sourced).
# The window is 834 x 653; places below are in its client pixels.

WINDOW_CAPTION="TQ4820K"
# Centre of "单次" (comDoOnce), and of the lamp of the link indicator.
DO_ONCE_X=344
DO_ONCE_Y=468
LAMP_X=488
LAMP_Y=96
LAMP_GREEN="40,250,2"
LAMP_YELLOW="250,238,2"
# Centres of "循环" (cmdOneM), "停止" (cmdStopOnce), "保存设置" (cmdCom), the
# interval box (txtTimerSet), the rate list (Combo2), and the three value
# boxes txtValue(0..2).
POLL_X=512
POLL_Y=468
STOP_X=676
STOP_Y=468
SAVE_X=732
SAVE_Y=40
STATION_X=80
STATION_Y=41
TIMER_SET_X=188
TIMER_SET_Y=465
RATE_LIST_X=636
RATE_LIST_Y=34
VALUE_X=(240 240 240)
VALUE_Y=(154 234 338)
# The two counters, lblErrCounter and lblCounter, as WxH+X+Y.
ERRCOUNTER_BOX="57x17+504+88"
COUNTER_BOX="49x17+576+88"

# A window test's scratch folder DIR and what it starts (SIM, TOOL, XVFB_PID),
# all gone when the script exits.
start_scratch() {
    DIR=$(mktemp -d)
    SIM=""
    TOOL=""
    XVFB_PID=""
    trap cleanup_scratch EXIT
}
cleanup_scratch() {
    [ -n "$TOOL" ] && kill "$TOOL" 2>/dev/null || true
    [ -n "$SIM" ] && kill "$SIM" 2>/dev/null || true
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$DIR"
}
fail() { echo "FAIL: $*"; exit 1; }

# Starts Xvfb on a free display and exports DISPLAY; XVFB_PID holds its process.
start_xvfb() {
    local fdfile
    fdfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do
        [ -s "$fdfile" ] && break
        sleep 0.05
    done
    DISPLAY=":$(head -n1 "$fdfile")"
    export DISPLAY
    rm -f "$fdfile"
    [ "$DISPLAY" != ":" ]
}

# Waits up to SECONDS (20 by default) for the tool's window; prints its id.
find_window() { # [seconds]
    local id=""
    for _ in $(seq $((${1:-20} * 10))); do
        id=$(xdotool search --onlyvisible --name "$WINDOW_CAPTION" 2>/dev/null | head -n1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}

click_in_window() { # window x y
    xdotool mousemove --window "$1" "$2" "$3" click 1
}

# Waits until FILE holds at least N lines that start with PREFIX (10 s at most).
wait_for_lines() { # file prefix n
    for _ in $(seq 200); do
        [ "$(grep -c "^$2" "$1" 2>/dev/null || true)" -ge "$3" ] && return 0
        sleep 0.05
    done
    return 1
}

# A file's bytes as `od -c` spells them, with no spaces: 4,14400\r\n.
bytes_of() { # file
    od -An -c "$1" 2>/dev/null | tr -d ' \n'
}

# Waits until FILE holds exactly BYTES, spelt as bytes_of spells them (10 s at most).
wait_for_bytes() { # file bytes
    for _ in $(seq 100); do
        [ "$(bytes_of "$1")" = "$2" ] && return 0
        sleep 0.1
    done
    return 1
}

# The colour of one pixel of a PNG, as r,g,b.
pixel_of() { # png x y
    convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}

# The text of an entry box, as an operator would take it: click into it,
# select all and copy; the X clipboard holds it then.
copy_box_text() { # window x y
    click_in_window "$1" "$2" "$3"
    xdotool key --delay 50 ctrl+a ctrl+c
    sleep 0.2
    xclip -o -selection clipboard 2>/dev/null || true
}

# Replaces the text of an entry box by typing.
set_box_text() { # window x y text
    click_in_window "$1" "$2" "$3"
    xdotool key --delay 50 ctrl+a
    xdotool type --delay 50 "$4"
}

# Opens a drop-down list with a click and moves its selection with KEY.
pick_in_list() { # window x y key
    click_in_window "$1" "$2" "$3"
    sleep 0.5
    xdotool key --delay 100 "$4" Return
    sleep 0.3
}

# Presses OK in the message box that has the focus.
close_message_box() {
    sleep 0.3
    xdotool key Return
}

# Whether two places of a screenshot (WxH+X+Y) show the same drawn text: each
# cut to the box around its ink, then compared pixel by pixel.
# Whether a box of the window looks different in two screenshots.
box_changed() { # png1 png2 box
    local a b
    a=$(mktemp --suffix=.png)
    b=$(mktemp --suffix=.png)
    convert "$1" -crop "$3" +repage "$a"
    convert "$2" -crop "$3" +repage "$b"
    local differing
    differing=$(compare -metric AE "$a" "$b" null: 2>&1 || true)
    rm -f "$a" "$b"
    [ "${differing%% *}" != "0" ]
}

same_digits() { # png box1 box2
    local a b
    a=$(mktemp --suffix=.png)
    b=$(mktemp --suffix=.png)
    convert "$1" -crop "$2" +repage -trim +repage "$a"
    convert "$1" -crop "$3" +repage -trim +repage "$b"
    local size_a size_b diff
    size_a=$(identify -format '%wx%h' "$a")
    size_b=$(identify -format '%wx%h' "$b")
    diff=1
    if [ "$size_a" = "$size_b" ] && [ "$size_a" != "1x1" ]; then
        diff=$(compare -metric AE "$a" "$b" null: 2>&1 || true)
    fi
    rm -f "$a" "$b"
    [ "$diff" = "0" ]
}
