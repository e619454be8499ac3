#!/usr/bin/env bash
# Installs the Debian packages qolv needs, when any is missing. Sourced by ./play and ./test.
qolv_packages=(cmake ninja-build g++ clang pkg-config libsdl2-dev libgsm1-dev libsndfile1-dev libcli11-dev
               libgtest-dev libbenchmark-dev lv2-dev liblilv-dev lilv-utils sordi jalv libclang-rt-14-dev
               python3-pytest python3-numpy ffmpeg libsoxr-dev sox python3-venv pulseaudio pulseaudio-utils)

qolv_missing_packages() {
    local p missing=()
    for p in "${qolv_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    echo "${missing[@]}"
}

qolv_setup() {
    local missing
    missing=$(qolv_missing_packages)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "qolv: missing packages; install them with:" >&2
        echo "  sudo apt-get install -y $missing" >&2
        return 1
    fi
    echo "qolv: installing $missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    # A fresh machine's package lists may be stale: refresh them once before installing.
    apt-get update -qq >&2 || { echo "qolv: apt-get update failed" >&2; return 1; }
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >&2 || { echo "qolv: apt-get install failed" >&2; return 1; }
}

# Configures and builds the build tree of one preset of CMakePresets.json, in build/PRESET:
#   qolv_build PRESET
# The tree is configured again whenever the preset file or the CMake cache has changed since
# the last configure. Quiet when nothing is to be done; the build's output otherwise.
qolv_build() {
    local preset=$1
    local dir=$QOLV_ROOT/build/$preset
    local stamp=$dir/.qolv-configured
    mkdir -p "$QOLV_ROOT/build"
    if [ ! -f "$dir/build.ninja" ] || [ ! -f "$stamp" ] || [ "$QOLV_ROOT/CMakePresets.json" -nt "$stamp" ]; then
        cmake --preset "$preset" -S "$QOLV_ROOT" >"$dir.configure.log" 2>&1 ||
            { cat "$dir.configure.log" >&2; echo "qolv: cmake configure failed ($preset)" >&2; return 1; }
        touch "$stamp"
    fi
    local log=$dir.build.log
    if ! ninja -C "$dir" >"$log" 2>&1; then
        cat "$log" >&2
        echo "qolv: build failed ($preset)" >&2
        return 1
    fi
    grep -q '^ninja: no work to do' "$log" || grep -v '^ninja: ' "$log" | tail -n 3 >&2
}
