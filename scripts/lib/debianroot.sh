# in_root ROOT [--tmp] COMMAND...: runs COMMAND inside ROOT (chroot) with the
# machine's /proc and /dev, and with --tmp its /tmp too, in a mount namespace
# of its own that ends with the command.
in_root() {
    local root=$1 tmp=0
    shift
    [ "${1:-}" = --tmp ] && { tmp=1; shift; }
    unshare --mount --propagation private bash -c '
        set -e
        root=$1 tmp=$2
        shift 2
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        if [ "$tmp" = 1 ]; then mount --rbind /tmp "$root/tmp"; fi
        exec chroot "$root" "$@"' _ "$root" "$tmp" "$@"
}

# debian_root NAME SUITE [PACKAGE...]: prints the folder of a minimal Debian
# root of SUITE with those packages, made with debootstrap the first time and
# cached as $CACHE/NAME-SUITE-<key>, keyed by the suite, the packages and the
# machine's architecture (sourced; needs CACHE, say, and
# scripts/lib/aptsource.sh sourced). Its progress goes to $CACHE/NAME.log.
debian_root() {
    local name=$1 suite=$2
    shift 2
    local key root partial mirror start log="$CACHE/$name.log"
    key=$( (echo "$suite"; printf '%s\n' "$@"; uname -m) | sha256sum | cut -c1-12)
    root="$CACHE/$name-$suite-$key"
    if [ -f "$root/.complete" ]; then
        echo "$root"
        return 0
    fi
    mirror=$(debian_mirror) || return 1
    start=$(date +%s)
    partial="$root.partial"
    mkdir -p "$CACHE"
    rm -rf "$partial" "$root"
    say "making a minimal Debian $suite root in $root (debootstrap from $mirror)" >&2
    debootstrap --variant=minbase "$suite" "$partial" "$mirror" > "$log" 2>&1 ||
        { tail -n 30 "$log" >&2; return 1; }
    echo "deb $mirror $suite main" > "$partial/etc/apt/sources.list"
    if [ $# -gt 0 ]; then
        say "installing $* into it" >&2
        {
            in_root "$partial" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
                in_root "$partial" /usr/bin/env DEBIAN_FRONTEND=noninteractive \
                    apt-get install -y -qq --no-install-recommends "$@" &&
                in_root "$partial" apt-get clean
        } >> "$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
    fi
    touch "$partial/.complete"
    mv "$partial" "$root"
    say "root made in $(($(date +%s) - start)) s" >&2
    echo "$root"
}
