#!/usr/bin/env bash
# The Windows packages under Wine, in a fresh prefix of their own:
#   - the installer, silent (/S), into its default per-user folder: the
#     programs and the guide are there, the Start-menu shortcut points at the
#     window, the uninstaller is listed under the user's own apps, and both
#     programs carry the version in their file properties;
#   - the same installer again over a changed comm.set (an upgrade): the
#     operator's settings are kept;
#   - the silent uninstaller: the folder, the shortcuts and the listing go;
#   - the installer with /D= a folder named 传感器工具: the installed window
#     runs from there against the simulator and writes comm.set beside itself;
#   - the portable zip holds exactly its files, and its window runs from the
#     folder it was unpacked into.
#
#   wininstall.sh DIST HOSTBUILD WINBUILD VERSION
set -euo pipefail
DIST=$(cd "$1" && pwd)
HOSTBUILD=$(cd "$2" && pwd)
WINBUILD=$(cd "$3" && pwd)
VERSION=$4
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
    "$WINE" "$SETUP" /S "$@" > /dev/null 2>&1 || fail "the installer failed ($*)"
    "$WINESERVER" -w
}
listed() { grep -c 'Uninstall\\\\sensortool\]' "$WINEPREFIX/user.reg" || true; }

# --- the default, per-user folder --------------------------------------------
install_silently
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

# --- an upgrade keeps the settings --------------------------------------------
printf '5,4800\r\n' > "$INST/comm.set"
install_silently
[ "$(bytes_of "$INST/comm.set")" = '5,4800\r\n' ] || fail "comm.set after reinstalling: $(bytes_of "$INST/comm.set")"
[ "$(listed)" = 1 ] || fail "reinstalling left $(listed) uninstall entries"
pass "installing again kept comm.set (5,4800)"

# --- the uninstaller ----------------------------------------------------------
"$WINE" "$INST/uninstall.exe" /S > /dev/null 2>&1 || fail "the uninstaller failed"
"$WINESERVER" -w # it runs on from a copy of itself in the temporary folder
[ ! -e "$INST" ] || fail "left after uninstalling: $(ls -A "$INST")"
[ ! -e "$MENU" ] || fail "Start-menu folder left: $(ls -A "$MENU")"
[ "$(listed)" = 0 ] || fail "the uninstall entry is still listed"
pass "the silent uninstaller removed the programs, comm.set, the shortcuts and the listing"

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
