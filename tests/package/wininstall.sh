#!/usr/bin/env bash
# The Windows packages under Wine, in a fresh prefix of their own:
#   - release 1.0.0's installer (its own script, whose uninstaller deletes
#     comm.set, as shown first), silent (/S), into the default per-user
#     folder; the operator changes comm.set and keeps a log there;
#   - the current installer over it (an upgrade): the programs are of the
#     current version, the file only the older one installed is gone, comm.set
#     and the log are kept, one uninstall entry; the programs and the guide
#     are there, the Start-menu shortcut points at the window, and both
#     programs carry the version in their file properties; a comm.set.upgrade
#     left by an upgrade cut short never costs the newest comm.set;
#   - the silent uninstaller: the programs, the shortcuts and the listing go,
#     comm.set and the log stay in the folder, which goes once they are gone;
#   - the installer with /D= a folder named 传感器工具: the installed window
#     runs from there against the simulator and writes comm.set beside itself;
#   - a folder holding another program's uninstall.exe is refused, that
#     uninstaller neither run nor replaced;
#   - the portable zip holds exactly its files, and its window runs from the
#     folder it was unpacked into.
#
#   wininstall.sh DIST HOSTBUILD WINBUILD VERSION OLDSETUP OLDVERSION
set -euo pipefail
DIST=$(cd "$1" && pwd)
HOSTBUILD=$(cd "$2" && pwd)
WINBUILD=$(cd "$3" && pwd)
VERSION=$4
OLDSETUP=$(cd "$(dirname "$5")" && pwd)/$(basename "$5")
OLDVERSION=$6
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
SETUP="$DIST/sensortool-$VERSION-win64-setup.exe"
ZIP="$DIST/sensortool-$VERSION-win64.zip"
WINE="$WINBUILD/wine"
WINESERVER="$WINBUILD/wineserver"
. "$SRC/scripts/lib/xwindow.sh"
pass() { echo "wininstall: $*"; }

SCRATCH=$(mktemp -d)
trap '"$WINESERVER" -k 2>/dev/null || true; rm -rf "$SCRATCH"' EXIT
# A menu entry made by Wine would land in this machine's own desktop menus.
export WINEPREFIX="$SCRATCH/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINE
"$WINE" wineboot -i > /dev/null 2>&1
"$WINESERVER" -w
USERDIR=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n1)
[ -n "$USERDIR" ] || fail "the new prefix has no user folder"
INST="$USERDIR/AppData/Local/Programs/sensortool"
MENU="$USERDIR/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/气压温湿度传感器维护工具"
FILES="guide-zh.html sensorctl.exe sensortool.exe uninstall.exe window-windows.png"

install_silently() { # [/D=folder]
    install_from "$SETUP" "$@"
}
install_from() { # setup [/D=folder]
    local setup=$1
    shift
    "$WINE" "$setup" /S "$@" > /dev/null 2>&1 || fail "the installer failed ($setup $*)"
    "$WINESERVER" -w
}
# The version resource of a program.
product_version() { # exe
    /usr/bin/python3 -c '
import sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
print(next(v.decode() for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
           for t in info.StringTable for k, v in t.entries.items() if k == b"ProductVersion"))' "$1"
}
listed() { grep -c 'Uninstall\\\\sensortool\]' "$WINEPREFIX/user.reg" || true; }

# --- release 1.0.0, then an upgrade over it ------------------------------------
# Its own uninstaller deletes comm.set: what the upgrade must guard against.
install_from "$OLDSETUP"
printf '5,4800\r\n' > "$INST/comm.set"
"$WINE" "$INST/uninstall.exe" /S > /dev/null 2>&1 || fail "the $OLDVERSION uninstaller failed"
"$WINESERVER" -w
[ ! -e "$INST/comm.set" ] || fail "the $OLDVERSION uninstaller kept comm.set: the upgrade below would show nothing"
pass "version $OLDVERSION's own uninstaller deletes comm.set"
install_from "$OLDSETUP"
[ "$(product_version "$INST/sensortool.exe")" = "$OLDVERSION" ] || fail "the older installer put no $OLDVERSION in place"
[ -f "$INST/notes-$OLDVERSION.txt" ] || fail "the older installer's own file is missing"
printf '5,4800\r\n' > "$INST/comm.set"
printf 'time,station\n' > "$INST/bus.csv"
pass "version $OLDVERSION installed; comm.set changed and a log kept in its folder"
install_silently
[ "$(product_version "$INST/sensortool.exe")" = "$VERSION" ] || fail "after the upgrade sensortool.exe is $(product_version "$INST/sensortool.exe")"
[ ! -e "$INST/notes-$OLDVERSION.txt" ] || fail "the upgrade left the older version's notes-$OLDVERSION.txt"
[ "$(bytes_of "$INST/comm.set")" = '5,4800\r\n' ] || fail "comm.set after the upgrade: $(bytes_of "$INST/comm.set")"
[ -f "$INST/bus.csv" ] || fail "the upgrade removed the operator's log"
[ "$(listed)" = 1 ] || fail "the upgrade left $(listed) uninstall entries"
pass "upgraded to $VERSION: the programs replaced, $OLDVERSION's own file gone, comm.set and the log kept, one entry"

# An upgrade cut short leaves comm.set.upgrade: stale beside a comm.set the
# operator saved since, the only copy alone. The newest survives either way.
printf '7,9600\r\n' > "$INST/comm.set.upgrade"
install_silently
[ "$(bytes_of "$INST/comm.set")" = '5,4800\r\n' ] || fail "a stale comm.set.upgrade replaced comm.set: $(bytes_of "$INST/comm.set")"
[ ! -e "$INST/comm.set.upgrade" ] || fail "the stale comm.set.upgrade was left"
mv "$INST/comm.set" "$INST/comm.set.upgrade"
install_silently
[ "$(bytes_of "$INST/comm.set" 2>/dev/null)" = '5,4800\r\n' ] || fail "a lone comm.set.upgrade was not made comm.set again"
[ ! -e "$INST/comm.set.upgrade" ] || fail "the lone comm.set.upgrade was left"
rm "$INST/comm.set" "$INST/bus.csv"
pass "a comm.set.upgrade left by an upgrade cut short: the newest comm.set kept, stale or alone"

# --- the default, per-user folder --------------------------------------------
[ "$(cd "$INST" && ls | tr '\n' ' ')" = "$FILES " ] || fail "installed: $(ls "$INST" 2>&1)"
[ "$(listed)" = 1 ] || fail "no uninstall entry under HKEY_CURRENT_USER"
grep -q "\"DisplayVersion\"=\"$VERSION\"" "$WINEPREFIX/user.reg" || fail "the uninstall entry has no version $VERSION"
[ -f "$MENU/气压温湿度传感器维护工具.lnk" ] || fail "no Start-menu shortcut in $MENU"
[ -f "$MENU/操作指南.lnk" ] || fail "no Start-menu shortcut to the guide"
/usr/bin/python3 - "$MENU/气压温湿度传感器维护工具.lnk" "$INST" "$VERSION" <<'PY' || fail "shortcut or version resource"
import sys
from pathlib import Path

import pefile

link, folder, version = sys.argv[1], Path(sys.argv[2]), sys.argv[3]
# The shortcut names its target as a Windows path, in one of two encodings.
data = Path(link).read_bytes()
target = "AppData\\Local\\Programs\\sensortool\\sensortool.exe"
if target.encode("utf-16-le") not in data and target.encode() not in data:
    sys.exit(f"the shortcut does not point at {target}")
for exe in ("sensortool.exe", "sensorctl.exe"):
    pe = pefile.PE(str(folder / exe), fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for k, v in table.entries.items()}
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16)
    if strings.get("ProductVersion") != version or ".".join(map(str, numbers)) != version:
        sys.exit(f"{exe}: version {strings.get('ProductVersion')} / {numbers}, expected {version}")
    print(f"wininstall: {exe} {strings['FileDescription']!r} version {strings['FileVersion']}")
PY
out=$("$WINE" "$INST/sensorctl.exe" --version 2>/dev/null | tr -d '\r')
[ "$out" = "sensorctl $VERSION" ] || fail "installed sensorctl --version printed: $out"
pass "installed silently into AppData\\Local\\Programs\\sensortool, listed for the user, Start-menu shortcuts made"

# --- the uninstaller keeps what the operator made -------------------------------
printf '5,4800\r\n' > "$INST/comm.set"
printf 'time,station\n' > "$INST/bus.csv"
uninstall() {
    "$WINE" "$INST/uninstall.exe" /S > /dev/null 2>&1 || fail "the uninstaller failed"
    "$WINESERVER" -w # it runs on from a copy of itself in the temporary folder
}
uninstall
[ "$(cd "$INST" && ls | tr '\n' ' ')" = "bus.csv comm.set " ] || fail "left after uninstalling: $(ls -A "$INST")"
[ ! -e "$MENU" ] || fail "Start-menu folder left: $(ls -A "$MENU")"
[ "$(listed)" = 0 ] || fail "the uninstall entry is still listed"
pass "the silent uninstaller removed the programs, the shortcuts and the listing, and kept comm.set and the log"
# With nothing of the operator's in it, the folder goes too.
rm "$INST/comm.set" "$INST/bus.csv"
install_silently
uninstall
[ ! -e "$INST" ] || fail "left after uninstalling an untouched installation: $(ls -A "$INST")"
pass "uninstalling an installation with nothing of the operator's left no folder"

# --- a folder with a Chinese name, and the installed window -------------------
install_silently '/D=C:\传感器工具'
CHOSEN="$WINEPREFIX/drive_c/传感器工具"
[ "$(cd "$CHOSEN" && ls | tr '\n' ' ')" = "$FILES " ] || fail "installed into 传感器工具: $(ls "$CHOSEN" 2>&1)"
bash "$SRC/tests/windows/winwindow.sh" "$WINBUILD" "$HOSTBUILD" "$CHOSEN" | sed 's/^/  /' ||
    fail "the window installed in C:\\传感器工具"
pass "installed with /D=C:\\传感器工具; the window ran there and saved comm.set beside itself"

# --- a folder holding another program's uninstaller ---------------------------
# A stand-in that leaves ran.txt when run: shown to work, then never run (nor
# replaced) by our installer, which refuses the folder.
x86_64-w64-mingw32-gcc -O2 -o "$SCRATCH/standin.exe" "$SRC/tests/package/standin_uninstall.c" ||
    fail "the stand-in uninstaller does not build"
mkdir -p "$SCRATCH/probe"
cp "$SCRATCH/standin.exe" "$SCRATCH/probe/uninstall.exe"
"$WINE" "$SCRATCH/probe/uninstall.exe" > /dev/null 2>&1 || true
[ -f "$SCRATCH/probe/ran.txt" ] || fail "the stand-in uninstaller leaves no ran.txt when run"
# refuses_standin FOLDER WINDOWS-NAME WHAT: with the stand-in as FOLDER's
# uninstall.exe, the installer into it fails, and the stand-in is neither run
# nor replaced; WHAT names the folder in the messages.
refuses_standin() {
    cp "$SCRATCH/standin.exe" "$1/uninstall.exe"
    if "$WINE" "$SETUP" /S "/D=$2" > /dev/null 2>&1; then
        fail "installed into $3"
    fi
    "$WINESERVER" -w
    [ ! -e "$1/ran.txt" ] || fail "the installer ran the uninstall.exe in $3"
    cmp -s "$SCRATCH/standin.exe" "$1/uninstall.exe" || fail "the installer replaced the uninstall.exe in $3"
}
SHARED="$WINEPREFIX/drive_c/Tools"
mkdir -p "$SHARED"
refuses_standin "$SHARED" 'C:\Tools' "a folder holding another program's uninstall.exe"
[ "$(ls "$SHARED")" = "uninstall.exe" ] || fail "installed beside another program's uninstaller: $(ls "$SHARED")"
pass "a folder holding another program's uninstall.exe is refused; that uninstaller is neither run nor replaced"

# Our own folder, listed as ours, but its uninstall.exe written since by
# another program: it is not the file our entry stamped, so it is not run.
refuses_standin "$CHOSEN" 'C:\传感器工具' "our folder, whose uninstall.exe another program wrote since"
pass "an uninstall.exe written into our folder since is not ours: neither run nor replaced"

# --- the portable zip ---------------------------------------------------------
/usr/bin/python3 - "$ZIP" "$SCRATCH/usb" "$VERSION" <<'PY' || fail "the zip"
import sys
import zipfile

archive, target, version = sys.argv[1:4]
top = f"sensortool-{version}-win64/"
expected = {top + name for name in
            ("sensortool.exe", "sensorctl.exe", "guide-zh.html", "window-windows.png")}
with zipfile.ZipFile(archive) as z:
    names = {n for n in z.namelist() if not n.endswith("/")}
    if names != expected:
        sys.exit(f"the zip holds {sorted(names)}, expected {sorted(expected)}")
    z.extractall(target)
PY
PORTABLE="$SCRATCH/usb/sensortool-$VERSION-win64"
bash "$SRC/tests/windows/winwindow.sh" "$WINBUILD" "$HOSTBUILD" "$PORTABLE" | sed 's/^/  /' ||
    fail "the window unpacked from the zip"
pass "the zip holds the two programs and the guide; its window ran from the unpacked folder"
echo "wininstall: all passed"
