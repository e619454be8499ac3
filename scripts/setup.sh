#!/usr/bin/env bash
# Installs the Debian packages qolv needs, when any is missing. Sourced by ./play and ./test.
qolv_packages=(cmake ninja-build g++ clang pkg-config libsdl2-dev libgsm1-dev libsndfile1-dev
               libgtest-dev libbenchmark-dev libclang-rt-14-dev libcli11-dev sox ffmpeg)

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

# Configures (once) and builds one build tree: qolv_build DIR [cmake options...]
qolv_build() {
    local dir=$1
    shift
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$QOLV_ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
            { cat "$dir.configure.log" >&2; echo "qolv: cmake configure failed ($dir)" >&2; return 1; }
    fi
    ninja -C "$dir" >&2 || { echo "qolv: build failed ($dir)" >&2; return 1; }
}
