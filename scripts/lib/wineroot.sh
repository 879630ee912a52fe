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
# scripts/lib/aptsource.sh sourced.

WINE_ROOT_SUITE=trixie
# wine64 alone is enough for 64-bit programs; the fonts are the ones the
# Windows tests point the offscreen platform at (the host's paths must name the
# same files inside the root), and the CJK face for the window's texts.
WINE_ROOT_PACKAGES=(wine64 fonts-arphic-gbsn00lp fonts-dejavu-core util-linux)

wine_root_key() {
    (echo "$WINE_ROOT_SUITE"; printf '%s\n' "${WINE_ROOT_PACKAGES[@]}"; uname -m) | sha256sum | cut -c1-12
}

# Prints the root's folder, making it first when it is not cached.
wine_root() {
    local root="$CACHE/wine-root-$WINE_ROOT_SUITE-$(wine_root_key)"
    if [ -f "$root/.complete" ]; then
        echo "$root"
        return 0
    fi
    local mirror partial="$root.partial" start
    mirror=$(debian_mirror) || return 1
    start=$(date +%s)
    mkdir -p "$CACHE"
    rm -rf "$partial" "$root"
    say "making a Debian 13 root for Wine 10 in $root (debootstrap from $mirror, about 6 minutes)" >&2
    debootstrap --variant=minbase "$WINE_ROOT_SUITE" "$partial" "$mirror" \
        > "$CACHE/wine-root.log" 2>&1 || { tail -n 30 "$CACHE/wine-root.log" >&2; return 1; }
    echo "deb $mirror $WINE_ROOT_SUITE main" > "$partial/etc/apt/sources.list"
    say "installing ${WINE_ROOT_PACKAGES[*]} into it" >&2
    # /proc and /dev for the package scripts, in a mount namespace that ends
    # with the command.
    unshare --mount --propagation private bash -c '
        set -e
        root=$1; shift
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "$@"
        chroot "$root" apt-get clean' \
        _ "$partial" "${WINE_ROOT_PACKAGES[@]}" \
        >> "$CACHE/wine-root.log" 2>&1 || { tail -n 30 "$CACHE/wine-root.log" >&2; return 1; }
    [ -x "$partial/usr/lib/wine/wine64" ] || { echo "no wine64 in the root" >&2; return 1; }
    touch "$partial/.complete"
    mv "$partial" "$root"
    say "Wine root made in $(($(date +%s) - start)) s" >&2
    echo "$root"
}
