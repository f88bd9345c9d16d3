# Shared by tools/start and tools/test: installs what is missing and builds.
# shellcheck shell=bash

TIDELARK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What building the program and its package needs (tools/package installs only these).
TIDELARK_BUILD_PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config
    juce-modules-source juce-modules-source-data
    libasound2-dev libjack-jackd2-dev libpipewire-0.3-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev
    libpng-dev libjpeg-dev
    # the support card (its text is set in WenQuanYi Micro Hei)
    imagemagick qrencode fonts-wqy-microhei
    # the interface's faces, cut out of Noto Sans CJK and (the key symbols) DejaVu Sans; the application
    # icon; python3 runs both
    fonts-noto-cjk fonts-dejavu-core python3 python3-fonttools librsvg2-bin
    # tools/package and the checks of what it installs
    dpkg-dev file lintian desktop-file-utils appstream
)

TIDELARK_PACKAGES=(
    "${TIDELARK_BUILD_PACKAGES[@]}"
    # run
    fonts-wqy-microhei curl jackd2
    # tests and benchmarks (python3 also serves tools/vendor-site and the fetch tests)
    libgtest-dev googletest libbenchmark-dev xvfb xdotool x11-utils zbar-tools
    # the soak's and the control fuzz target's network namespaces (ip; unshare is in util-linux)
    iproute2
    # the tap plug-in's end-to-end test: an LV2 host on JACK (tools/check-vst3-host installs
    # its own second host, Ardour, when it runs)
    jalv
    # bench/clean-taps and bench/latency: the latency through a tap and TideLark; the PipeWire tests' client with an input
    jack-delay
    # the output on a PipeWire desktop: a server, its session manager and bus, its JACK library,
    # and its ALSA plug-in (whose links in /etc/alsa/conf.d are taken out again, see install_packages)
    pipewire pipewire-bin wireplumber pipewire-jack pipewire-alsa dbus
    # fuzzing (tools/fuzz): clang with libFuzzer and the sanitizers, and the symbolizer for their stacks
    clang-16 libclang-rt-16-dev llvm-16
)

# What the Windows build adds (tools/build-windows, tools/package-windows); the Linux path never
# installs these. dpkg-dev unpacks the codecs' Debian sources.
TIDELARK_WINDOWS_BUILD_PACKAGES=(
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev nsis
)

# And what its tests under Wine add (tools/test-windows).
TIDELARK_WINDOWS_TEST_PACKAGES=(
    "${TIDELARK_WINDOWS_BUILD_PACKAGES[@]}"
    wine wine64 xvfb xdotool x11-utils imagemagick fonts-wqy-microhei
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    # jackd2 asks about real-time priority; the default answer is fine.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"

    # pipewire-alsa makes PipeWire the ALSA default of every program on the machine, the other
    # tests' and the Wine job's included. Installed here for the tests, it stays out of the way:
    # a test that wants it names it for its own process (ALSA_CONFIG_PATH). A machine that had it
    # before keeps its own.
    if [[ " ${missing[*]} " == *" pipewire-alsa "* ]]; then
        local link
        for link in /etc/alsa/conf.d/50-pipewire.conf /etc/alsa/conf.d/99-pipewire-default.conf; do
            if [ -L "$link" ]; then as_root rm -f "$link"; fi
        done
    fi
}

# build DIR [cmake options...]; TIDELARK_BUILD_TARGETS (blank-separated) builds only those targets.
build() {
    local dir=$1; shift
    export CCACHE_SLOPPINESS=time_macros
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$TIDELARK_ROOT}
    export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
    cmake -S "$TIDELARK_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${TIDELARK_BUILD_TYPE:-Release}" "$@" >/dev/null
    # shellcheck disable=SC2086 # one word per target
    cmake --build "$dir" -j "$(nproc)" ${TIDELARK_BUILD_TARGETS:+--target $TIDELARK_BUILD_TARGETS}
}
