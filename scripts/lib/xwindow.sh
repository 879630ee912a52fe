# Helpers for driving the real window under a virtual X server (sourced).
# The window is 834 x 653; places below are in its client pixels.

WINDOW_CAPTION="TQ4820K"
# Centre of "单次" (comDoOnce), and of the lamp of the link indicator.
DO_ONCE_X=344
DO_ONCE_Y=468
LAMP_X=488
LAMP_Y=96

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
        id=$(xdotool search --name "$WINDOW_CAPTION" 2>/dev/null | head -n1 || true)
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

# The colour of one pixel of a PNG, as r,g,b.
pixel_of() { # png x y
    convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}
