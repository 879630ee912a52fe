# Modbus peers the tests run against that Debian does not package, built from
# the source kept in ../shared/peers into the cache once (sourced by
# scripts/setup; needs CACHE and say). They are peers to test against: none
# of their code goes into a program of ours.

# build_mbusd: mbusd, a Modbus TCP to RTU gateway, into $CACHE/mbusd-VERSION;
# sets MBUSD to its program.
build_mbusd() {
    local tarball version prefix work
    tarball=$(ls "$(pwd)/../shared/peers"/mbusd-*.tar.gz 2> /dev/null | head -n1)
    if [ -z "$tarball" ]; then
        say "no mbusd source in ../shared/peers: the gateway tests are skipped"
        MBUSD=""
        return 0
    fi
    version=$(basename "$tarball" .tar.gz)
    prefix="$CACHE/$version-$(sha256sum "$tarball" | cut -c1-12)"
    MBUSD="$prefix/bin/mbusd"
    [ -x "$MBUSD" ] && return 0
    say "building $version from ../shared/peers into $prefix"
    work="$prefix.work"
    rm -rf "$prefix" "$work"
    mkdir -p "$work"
    tar -xzf "$tarball" -C "$work" --strip-components=1
    # Only the program is taken: its install step would also put a service
    # unit into the system's folders.
    cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$work/build.log" 2>&1 &&
    cmake --build "$work/build" >> "$work/build.log" 2>&1 &&
    mkdir -p "$prefix/bin" && cp "$work/build/mbusd" "$MBUSD" ||
        { tail -n 30 "$work/build.log" >&2; return 1; }
    rm -rf "$work"
}
