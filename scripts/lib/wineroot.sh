# Wine 10 for the Windows tests (sourced by scripts/windows and scripts/bench).
#
# Debian 12's Wine 8 serves the serial event wait (WaitCommEvent) from a
# polling thread that never completes through an I/O completion port, which is
# how Qt Serial Port's Windows backend takes its completions: no reply ever
# reaches the Windows build there. Wine 10 serves that wait through its
# server's asynchronous I/O, so the tests run Debian 13's Wine 10, installed
# into a minimal Debian 13 root that is made once and cached beside the static
# Qt. tests/windows/winechroot runs a program inside it.
#
# Needs: CACHE (the cache folder), say (a progress printer), and
# scripts/lib/aptsource.sh and scripts/lib/debianroot.sh sourced.

WINE_ROOT_SUITE=trixie
# wine64 alone is enough for 64-bit programs; the fonts are the ones the
# Windows tests point the offscreen platform at (the host's paths must name the
# same files inside the root), and the CJK face for the window's texts.
WINE_ROOT_PACKAGES=(wine64 fonts-arphic-gbsn00lp fonts-dejavu-core util-linux)

# Prints the root's folder, making it first when it is not cached.
wine_root() {
    local root
    root=$(debian_root wine-root "$WINE_ROOT_SUITE" "${WINE_ROOT_PACKAGES[@]}") || return 1
    [ -x "$root/usr/lib/wine/wine64" ] || { echo "no wine64 in $root" >&2; return 1; }
    echo "$root"
}
