#!/usr/bin/env bash
# The web player's build and test needs: Debian's emscripten (its JavaScript optimizer needs
# node-acorn on node's module path), Chromium for the browser tests, and the GSM 6.10 library's
# source and libsoxr's (Debian builds neither for WebAssembly): their source packages are
# fetched with apt-get source into build/web-deps, with package lists of its own, so the
# machine's apt configuration is left as it is.
# Sourced by web/build and web/test/run; QOLV_ROOT must name the repository.
qolv_web_packages=(emscripten node-acorn nodejs npm chromium dpkg-dev ca-certificates)
QOLV_WEB_DEPS=${QOLV_WEB_DEPS:-$QOLV_ROOT/build/web-deps}
QOLV_GSM_DIR=$QOLV_WEB_DEPS/gsm
# node-acorn installs under /usr/share/nodejs, where emscripten's optimizer must find it.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# emscripten keeps its C and C++ libraries in a cache that it writes to; the package's own is
# writable by root only, so anyone else gets a copy of it under build/.
if [ -z "${EM_CACHE:-}" ] && [ -d /usr/share/emscripten/cache ] && [ ! -w /usr/share/emscripten/cache ]; then
    export EM_CACHE=$QOLV_WEB_DEPS/emscripten-cache
    if [ ! -d "$EM_CACHE/sysroot" ]; then
        mkdir -p "$EM_CACHE" && cp -R /usr/share/emscripten/cache/. "$EM_CACHE/" 2>/dev/null || true
    fi
fi

qolv_web_install() {
    local p missing=()
    for p in "${qolv_web_packages[@]}"; do
        # A node and npm from elsewhere will do.
        if [ "$p" = nodejs ] && command -v node >/dev/null; then continue; fi
        if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "qolv-web: missing packages; install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "qolv-web: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2 || { echo "qolv-web: apt-get update failed" >&2; return 1; }
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
        { echo "qolv-web: apt-get install failed" >&2; return 1; }
}

# A Debian source package (NAME), unpacked with its patches into DIR, unless DIR/FILE is there;
# then the project's own PATCH, if one is named, after which DIR/FILE is made.
qolv_web_source_package() {
    local name=$1 dir=$2 file=$3 patch=${4:-}
    [ -f "$dir/$file" ] && { [ -z "$patch" ] || [ "$dir/$file" -nt "$patch" ]; } && return 0
    local apt=$QOLV_WEB_DEPS/apt
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$QOLV_WEB_DEPS/fetch" || return 1
    # The machine's own Debian archive entries (those signed by Debian's archive key), as
    # source-package entries.
    mkdir -p "$apt/sources.d" && rm -f "$apt/sources.d"/* "$apt/sources.list"
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && grep -q debian-archive-keyring "$f" &&
            sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources.d/$(basename "$f")"
    done
    : >"$apt/sources.list"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && sed -nE '/debian/s/^deb[[:space:]]+/deb-src /p' "$f" >>"$apt/sources.list"
    done
    local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources.d"
                -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=1
                -o APT::Sandbox::User=root)
    echo "qolv-web: fetching the $name source package" >&2
    apt-get "${opts[@]}" update -qq >&2 || { echo "qolv-web: apt-get update (sources) failed" >&2; return 1; }
    local fetch=$QOLV_WEB_DEPS/fetch/$name
    rm -rf "$fetch" && mkdir -p "$fetch" || return 1
    (cd "$fetch" && apt-get "${opts[@]}" source --download-only -qq "$name" >&2) ||
        { echo "qolv-web: apt-get source $name failed" >&2; return 1; }
    (cd "$fetch" && dpkg-source --no-check -x "${name}"_*.dsc unpacked >/dev/null) ||
        { echo "qolv-web: cannot unpack the $name source" >&2; return 1; }
    rm -rf "$dir"
    if [ -n "$patch" ]; then
        patch -d "$fetch/unpacked" -p1 --quiet <"$patch" >&2 ||
            { echo "qolv-web: cannot apply $patch to the $name source" >&2; return 1; }
        touch "$fetch/unpacked/$file"
    fi
    mv "$fetch/unpacked" "$dir"
}

# libsoxr's source tree, for the library's resampling in the browser build.
QOLV_SOXR_DIR=$QOLV_WEB_DEPS/soxr

qolv_web_setup() {
    qolv_web_install &&
        qolv_web_source_package libgsm "$QOLV_GSM_DIR" src/gsm_decode.c &&
        qolv_web_source_package libsoxr "$QOLV_SOXR_DIR" .qolv-patched "$QOLV_ROOT/web/soxr-function-types.patch"
}
