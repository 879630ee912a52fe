#!/usr/bin/env bash
# The Windows packages under Wine, in a fresh prefix of their own:
#   - an installer of an older version, silent (/S), into the default per-user
#     folder; the operator changes comm.set and keeps a log there;
#   - the current installer over it (an upgrade): the programs are of the
#     current version, the file only the older one installed is gone, comm.set
#     and the log are kept, one uninstall entry; the programs and the guide
#     are there, the Start-menu shortcut points at the window, and both
#     programs carry the version in their file properties;
#   - the silent uninstaller: the programs, the shortcuts and the listing go,
#     comm.set and the log stay in the folder, which goes once they are gone;
#   - the installer with /D= a folder named 传感器工具: the installed window
#     runs from there against the simulator and writes comm.set beside itself;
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

# --- an older version, then an upgrade over it --------------------------------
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
rm "$INST/comm.set" "$INST/bus.csv"
pass "upgraded to $VERSION: the programs replaced, $OLDVERSION's own file gone, comm.set and the log kept, one entry"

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
