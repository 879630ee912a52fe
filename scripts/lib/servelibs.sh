# The libraries of sensorctl serve built from Debian's own source packages
# into cache folders (sourced by scripts/setup for Linux and scripts/windows
# for mingw-w64; needs CACHE, say, and scripts/lib/aptsource.sh sourced):
# its HTTP server and exposition format, prometheus-cpp 1.0.1 (core and pull)
# over civetweb 1.15, static; and, for Windows only, its MQTT client,
# libmosquitto 2.0.11 (Linux uses Debian's binary package).
#
# Debian's binary civetweb is not used on Linux: it loads OpenSSL at run time
# by the 1.1 names, one of which OpenSSL 3 no longer has, and crashes once a
# TLS handshake is done; and it is built without IPv6. Built here it links
# OpenSSL 3 directly, through its 3.0 API, with IPv6.

# fetch_source PACKAGE: prints the path of the package's .orig tarball,
# downloading Debian's source package once into $CACHE/src through a private
# source list (the machine's own apt setup is not touched).
fetch_source() {
    local apt="$CACHE/apt"
    if ! ls "$CACHE/src/$1"_*.orig.tar.* > /dev/null 2>&1; then
        say "fetching Debian's $1 source package" >&2
        mkdir -p "$CACHE/src" "$apt/lists/partial"
        if [ ! -f "$apt/sources.list" ]; then
            echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(debian_mirror) bookworm main" \
                > "$apt/sources.list"
            apt-get -o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=-" \
                -o "Dir::State::Lists=$apt/lists" update -qq >&2
        fi
        (cd "$CACHE/src" && apt-get -o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=-" \
            -o "Dir::State::Lists=$apt/lists" source --download-only -qq "$1" > /dev/null 2>&1)
    fi
    ls "$CACHE/src/$1"_*.orig.tar.* | head -n1
}

# civetweb's listener looks at its stop flag each time its poll of the
# listening sockets ends: every 2 s by default, which is how long a stop
# (SIGTERM) would wait; a fifth of a second here.
CIVETWEB_QUANTUM=-DSOCKET_TIMEOUT_QUANTUM=200

# build_prometheus_cpp PREFIX JOBS CIVETWEB_SSL_OPTION... -- CMAKE_OPTION...:
# builds both into PREFIX (marked complete by PREFIX/.complete). The options
# after -- go to both builds (a toolchain file, position-independent code);
# those before it to civetweb alone.
build_prometheus_cpp() {
    local prefix=$1 jobs=$2
    shift 2
    local civetweb_options=() common=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do civetweb_options+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    common=("$@")
    local work="$prefix.work"
    rm -rf "$prefix" "$work"
    mkdir -p "$prefix" "$work/civetweb" "$work/prometheus-cpp"
    tar -xf "$(fetch_source civetweb)" -C "$work/civetweb" --strip-components=1
    tar -xf "$(fetch_source prometheus-cpp)" -C "$work/prometheus-cpp" --strip-components=1
    say "building civetweb and prometheus-cpp (static) into $prefix"
    cmake -S "$work/civetweb" -B "$work/civetweb-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "${common[@]}" \
        -DCIVETWEB_ENABLE_CXX=ON -DCIVETWEB_BUILD_TESTING=OFF \
        -DCIVETWEB_ENABLE_SERVER_EXECUTABLE=OFF -DCIVETWEB_ENABLE_IPV6=ON "${civetweb_options[@]}" \
        > "$work/civetweb.log" 2>&1 &&
    cmake --build "$work/civetweb-build" --parallel "$jobs" >> "$work/civetweb.log" 2>&1 &&
    cmake --install "$work/civetweb-build" >> "$work/civetweb.log" 2>&1 ||
        { tail -n 40 "$work/civetweb.log" >&2; return 1; }
    cmake -S "$work/prometheus-cpp" -B "$work/prometheus-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "${common[@]}" \
        -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF \
        -DUSE_THIRDPARTY_LIBRARIES=OFF -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" \
        > "$work/prometheus.log" 2>&1 &&
    cmake --build "$work/prometheus-build" --parallel "$jobs" >> "$work/prometheus.log" 2>&1 &&
    cmake --install "$work/prometheus-build" >> "$work/prometheus.log" 2>&1 ||
        { tail -n 40 "$work/prometheus.log" >&2; return 1; }
    rm -rf "$work"
    touch "$prefix/.complete"
}

# linux_prometheus_cpp: builds the Linux one once (about a minute) into
# $CACHE/prometheus-cpp-1.0.1-linux-<key>, keyed by the options, the
# compiler and OpenSSL's version, and sets PROMETHEUS_CMAKE to the options
# that make a CMake build of this project find it. Position-independent, as it
# is linked into sensorctl's network module.
linux_prometheus_cpp() {
    local civetweb_options=(-DCIVETWEB_ENABLE_SSL=ON -DCIVETWEB_ENABLE_SSL_DYNAMIC_LOADING=OFF
                            -DCIVETWEB_SSL_OPENSSL_API_1_1=OFF
                            "-DCMAKE_C_FLAGS=-DOPENSSL_API_3_0 $CIVETWEB_QUANTUM")
    local common=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
    local key prefix
    key=$( (echo "prometheus-cpp 1.0.1 civetweb 1.15 static"; printf '%s\n' "${civetweb_options[@]}" "${common[@]}";
            g++ --version | head -n1; dpkg-query -W -f='${Version}\n' libssl-dev) | sha256sum | cut -c1-12)
    prefix="$CACHE/prometheus-cpp-1.0.1-linux-$key"
    if [ ! -f "$prefix/.complete" ]; then
        build_prometheus_cpp "$prefix" "$(nproc)" "${civetweb_options[@]}" -- "${common[@]}"
    fi
    PROMETHEUS_CMAKE=(-Dprometheus-cpp_DIR="$prefix/lib/cmake/prometheus-cpp"
                      -Dcivetweb_DIR="$prefix/lib/cmake/civetweb")
}

# build_mosquitto PREFIX JOBS CMAKE_OPTION...: libmosquitto alone, static,
# from Debian's source package with Debian's patches applied, into PREFIX
# (lib/libmosquitto_static.a, include/mosquitto.h; marked by PREFIX/.complete).
build_mosquitto() {
    local prefix=$1 jobs=$2
    shift 2
    local work="$prefix.work"
    rm -rf "$prefix" "$work"
    mkdir -p "$prefix/lib" "$prefix/include" "$work"
    fetch_source mosquitto > /dev/null
    dpkg-source -x "$(ls "$CACHE/src"/mosquitto_*.dsc | head -n1)" "$work/mosquitto" > "$work/source.log" 2>&1 ||
        { tail -n 20 "$work/source.log" >&2; return 1; }
    say "building libmosquitto (static) into $prefix"
    # Only the static library is built: the shared one's link names a
    # pthreads library the upstream build expects at C:\pthreads.
    cmake -S "$work/mosquitto" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" \
        -DWITH_STATIC_LIBRARIES=ON -DWITH_CLIENTS=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF \
        -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF -DWITH_LIB_CPP=OFF -DWITH_CJSON=OFF \
        -DWITH_SOCKS=OFF -DWITH_UNIX_SOCKETS=OFF > "$work/build.log" 2>&1 &&
    cmake --build "$work/build" --parallel "$jobs" --target libmosquitto_static >> "$work/build.log" 2>&1 ||
        { tail -n 40 "$work/build.log" >&2; return 1; }
    cp "$work/build/lib/libmosquitto_static.a" "$prefix/lib/" &&
    cp "$work/mosquitto/include/mosquitto.h" "$work/mosquitto/include/mqtt_protocol.h" "$prefix/include/" || return 1
    rm -rf "$work"
    touch "$prefix/.complete"
}

# build_yaml_cpp PREFIX JOBS CMAKE_OPTION...: yaml-cpp, static, from Debian's
# source package with Debian's patches applied, into PREFIX (its CMake
# package under lib/cmake/yaml-cpp; marked by PREFIX/.complete). The Windows
# build's reader of serve's plant file; Linux uses Debian's binary package.
build_yaml_cpp() {
    local prefix=$1 jobs=$2
    shift 2
    local work="$prefix.work"
    rm -rf "$prefix" "$work"
    mkdir -p "$work"
    fetch_source yaml-cpp > /dev/null
    dpkg-source -x "$(ls "$CACHE/src"/yaml-cpp_*.dsc | head -n1)" "$work/yaml-cpp" > "$work/source.log" 2>&1 ||
        { tail -n 20 "$work/source.log" >&2; return 1; }
    say "building yaml-cpp (static) into $prefix"
    cmake -S "$work/yaml-cpp" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
        -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF > "$work/build.log" 2>&1 &&
    cmake --build "$work/build" --parallel "$jobs" >> "$work/build.log" 2>&1 &&
    cmake --install "$work/build" >> "$work/build.log" 2>&1 ||
        { tail -n 40 "$work/build.log" >&2; return 1; }
    rm -rf "$work"
    touch "$prefix/.complete"
}
