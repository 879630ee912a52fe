#!/usr/bin/env bash
# The Debian package on a bare Debian 12 (a minimal root, made once by
# scripts/package):
#   - its contents, and its desktop entry passes desktop-file-validate;
#   - `apt-get install ./sensortool_*.deb` inside the root pulls in what it
#     declares and nothing else is needed: sensorctl and sensorsim print the
#     version from /usr/bin, and sensorsim's port link and sensorctl's read go
#     through the user's configuration folder;
#   - the installed window starts on an X server (the host's Xvfb, reached
#     through the shared /tmp), and "保存设置" writes comm.set into
#     ~/.config/sensortool, since /usr/bin is not the operator's;
#   - the package is purged again, so the root stays bare for the next run.
#
#   debinstall.sh DEB VERSION ROOT
set -euo pipefail
DEB=$(realpath "$1")
VERSION=$2
ROOT=$3
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
. "$SRC/scripts/lib/xwindow.sh"
. "$SRC/scripts/lib/debianroot.sh"
pass() { echo "debinstall: $*"; }

start_scratch
# --- contents -----------------------------------------------------------------
dpkg-deb -x "$DEB" "$DIR/content"
for f in usr/bin/sensortool usr/bin/sensorctl usr/bin/sensorsim \
    usr/share/applications/sensortool.desktop usr/share/icons/hicolor/256x256/apps/sensortool.png \
    usr/share/icons/hicolor/16x16/apps/sensortool.png usr/share/doc/sensortool/guide-zh.html \
    usr/lib/systemd/system/sensorctl-serve.service etc/default/sensorctl \
    usr/lib/sensorctl/sensorctl-plot.so usr/lib/sensorctl/sensorctl-net.so; do
    [ -e "$DIR/content/$f" ] || fail "the package has no /$f"
done
desktop-file-validate "$DIR/content/usr/share/applications/sensortool.desktop" ||
    fail "the desktop entry does not validate"
[ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "package version $(dpkg-deb -f "$DEB" Version)"
dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles | grep -qx /etc/default/sensorctl ||
    fail "/etc/default/sensorctl is not a conffile"
grep -qF "then exec /usr/bin/sensorctl serve --config /etc/sensorctl/serve.yml \$\${SENSORCTL_PLANT_OPTIONS}; else exec /usr/bin/sensorctl serve \$\${SENSORCTL_SERVE_OPTIONS}; fi" \
    "$DIR/content/usr/lib/systemd/system/sensorctl-serve.service" || fail "the unit does not run serve"
grep -q '^DynamicUser=yes' "$DIR/content/usr/lib/systemd/system/sensorctl-serve.service" ||
    fail "the unit would run serve as root"
grep -qx 'RestartPreventExitStatus=2 3' "$DIR/content/usr/lib/systemd/system/sensorctl-serve.service" ||
    fail "the unit would restart serve after a final refusal"
pass "contents as expected; desktop entry valid; depends on: $(dpkg-deb -f "$DEB" Depends)"

# --- installed into the root ---------------------------------------------------
start_xvfb || fail "no Xvfb"
mkdir -p "$DIR/pkg"
cp "$DEB" "$DIR/pkg/"
# /tmp (the package, the X server's socket) shared with the root.
inroot() { in_root "$ROOT" --tmp /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
asfieldop() { inroot runuser -u fieldop -- env HOME=/home/fieldop DISPLAY="$DISPLAY" "$@"; }
# Every process still running inside the root (runuser's children outlive
# the wrappers that started them).
stop_root_processes() {
    local p pids=()
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$ROOT" ] && pids+=("${p#/proc/}")
    done
    [ ${#pids[@]} -gt 0 ] || return 0
    kill "${pids[@]}" 2>/dev/null || true
    sleep 0.5
    kill -9 "${pids[@]}" 2>/dev/null || true
}
cleanup_root() {
    stop_root_processes
    inroot env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq --autoremove sensortool > /dev/null 2>&1 || true
    inroot userdel -r fieldop > /dev/null 2>&1 || true
}
trap 'cleanup_scratch; cleanup_root' EXIT
cleanup_root
inroot useradd -m fieldop
inroot env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# As an fieldop would: with what the package recommends (the Song face).
inroot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$DIR/pkg/$(basename "$DEB")" > "$DIR/apt.log" 2>&1 || { tail -n 20 "$DIR/apt.log"; fail "apt-get install"; }
pass "installed with apt-get into a bare Debian $(cat "$ROOT/etc/debian_version")"

for program in sensorctl sensorsim; do
    out=$(asfieldop /usr/bin/$program --version)
    [ "$out" = "$program $VERSION" ] || fail "/usr/bin/$program --version printed: $out"
done
pass "sensorctl and sensorsim print $VERSION from /usr/bin"

CONFIG="$ROOT/home/fieldop/.config/sensortool"
asfieldop /usr/bin/sensorsim --com 4 > "$DIR/sim.out" 2>&1 &
SIM=$!
for _ in $(seq 100); do [ -L "$CONFIG/dosdevices/com4" ] && break; sleep 0.05; done
[ -L "$CONFIG/dosdevices/com4" ] || fail "sensorsim published no ~/.config/sensortool/dosdevices/com4: $(cat "$DIR/sim.out")"
out=$(asfieldop /usr/bin/sensorctl read --port COM4 --baud 9600) || fail "sensorctl read --port COM4: $out"
pass "sensorsim --com 4 published its link in ~/.config/sensortool; sensorctl read COM4 through it: $out"
# plot's drawing is a module of sensorctl's, in /usr/lib/sensorctl.
out=$(asfieldop sh -c 'cd && /usr/bin/sensorctl poll --count 2 --interval 100 --port COM4 --baud 9600 --csv bus.csv && /usr/bin/sensorctl plot bus.csv -o bus.png' 2>&1) ||
    fail "sensorctl poll and plot: $out"
[ "$(head -c 8 "$ROOT/home/fieldop/bus.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] ||
    fail "sensorctl plot wrote no PNG: $out"
pass "sensorctl plot draws with its module from /usr/lib/sensorctl"

# The service's options as shipped make a command line serve takes (not
# status 2, a line refused): there is no /dev/ttyUSB0 here, so serve waits for
# it, saying so, as it does for an adapter not yet plugged in, until SIGTERM
# (sent after 3 s) ends it with status 0.
status=0
out=$(asfieldop sh -c '. /etc/default/sensorctl && exec timeout --preserve-status -s TERM 3 /usr/bin/sensorctl serve $SENSORCTL_SERVE_OPTIONS' 2>&1) ||
    status=$?
[ "$status" = 0 ] && grep -q "cannot open /dev/ttyUSB0" <<< "$out" &&
    grep -q "serve: waiting for the line" <<< "$out" ||
    fail "serve with /etc/default/sensorctl's options: status $status: $out"
pass "serve takes the options /etc/default/sensorctl ships"

# With /etc/sensorctl/serve.yml, the plant file the package's example gives,
# serve reads it instead: both its buses wait for their lines.
mkdir -p "$ROOT/etc/sensorctl"
cp "$ROOT/usr/share/doc/sensortool/examples/serve.yml" "$ROOT/etc/sensorctl/serve.yml"
status=0
out=$(asfieldop sh -c '. /etc/default/sensorctl && exec timeout --preserve-status -s TERM 3 /usr/bin/sensorctl serve --config /etc/sensorctl/serve.yml $SENSORCTL_PLANT_OPTIONS' 2>&1) ||
    status=$?
rm -rf "$ROOT/etc/sensorctl"
[ "$status" = 0 ] && grep -q "serve: /etc/sensorctl/serve.yml: 2 buses (hall, cellar)" <<< "$out" ||
    fail "serve --config with the example plant file: status $status: $out"
pass "serve reads the example plant file as /etc/sensorctl/serve.yml"

# The window, on the host's X server: pick 14400 and save.
printf '4,9600\r\n' > "$CONFIG/comm.set"
inroot chown fieldop "/home/fieldop/.config/sensortool/comm.set"
asfieldop /usr/bin/sensortool > "$DIR/tool.out" 2>&1 &
TOOL=$!
WINDOW=$(find_window 60) || fail "the installed window did not appear: $(cat "$DIR/tool.out")"
sleep 1
pick_in_list "$WINDOW" "$RATE_LIST_X" "$RATE_LIST_Y" Down # 9600 -> 14400
click_in_window "$WINDOW" "$SAVE_X" "$SAVE_Y"
wait_for_bytes "$CONFIG/comm.set" '4,14400\r\n' ||
    fail "~/.config/sensortool/comm.set holds $(bytes_of "$CONFIG/comm.set")"
close_message_box
[ ! -e "$ROOT/usr/bin/comm.set" ] || fail "comm.set was written into /usr/bin"
pass "the installed window started and 保存设置 wrote 4,14400 into ~/.config/sensortool/comm.set"
echo "debinstall: all passed"
