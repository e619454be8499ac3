#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the examples against the installed library
# with pkg-config and with find_package, and checks that render_wav writes what qolv-render
# writes. Usage: install_examples.sh BUILD_DIR SOURCE_DIR CMAKE C_COMPILER
set -euo pipefail
build=$1
source=$2
cmake=$3
cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install_examples: $*" >&2; exit 1; }

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
libdir=${libdir%/}
for f in "$libdir/libqolv.so.1" "$libdir/libqolv.so" "$libdir/libqolv.a" "$prefix/include/qolv/qolv.h" \
         "$libdir/pkgconfig/qolv.pc" "$libdir/cmake/qolv/qolvConfig.cmake" \
         "$libdir/cmake/qolv/qolvConfigVersion.cmake" "$prefix/share/man/man1/qolv.1" \
         "$prefix/share/man/man1/qolv-render.1" "$prefix/share/man/man1/qolv-dump.1" \
         "$prefix/share/man/man1/qolv-compile.1" "$prefix/share/doc/qolv/examples/render_wav.c" \
         "$prefix/share/doc/qolv/examples/seek_progress.c" "$prefix/share/doc/qolv/library.md" \
         "$prefix/share/man/man3/qolv.3" "$libdir/python3/dist-packages/qolv/__init__.py" \
         "$libdir/python3/dist-packages/qolv/py.typed"; do
    [ -e "$f" ] || fail "not installed: ${f#$prefix/}"
done
soname=$(readelf -d "$libdir/libqolv.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libqolv.so.1 ] || fail "SONAME is '$soname', not libqolv.so.1"
# Besides the qolv_ functions, only the version node's own name (an absolute symbol).
others=$(nm -D --defined-only "$libdir/libqolv.so" | awk '$2 != "A" {print $3}' | grep -v '^qolv_' || true)
[ -z "$others" ] || fail "libqolv.so exports more than the qolv_ functions: $(echo $others | head -c 300)"
nm -D --defined-only "$libdir/libqolv.so" | grep -q ' qolv_render_s16@@QOLV_1.0$' || fail "qolv_render_s16 is not exported"
versioned=$(objdump -T "$libdir/libqolv.so" | awk '$NF ~ /^qolv_/ && $(NF-1) != "QOLV_1.0" {print $NF}')
[ -z "$versioned" ] || fail "qolv_ functions outside the version node QOLV_1.0: $versioned"

# pkg-config, shared and static.
export PKG_CONFIG_PATH=$libdir/pkgconfig
mkdir -p "$work/pc"
warn=(-std=c99 -Wall -Wextra -Werror -pedantic)
# shellcheck disable=SC2046
"$cc" "${warn[@]}" "$source/examples/render_wav.c" $(pkg-config --cflags --libs qolv) \
    -Wl,-rpath,"$libdir" -o "$work/pc/render_wav"
# The static library, with what it needs besides (Libs.private).
# shellcheck disable=SC2046
"$cc" "${warn[@]}" "$source/examples/render_wav.c" $(pkg-config --cflags qolv) "$libdir/libqolv.a" \
    $(pkg-config --libs-only-l --static qolv | sed 's/-lqolv\b//') -o "$work/pc/render_wav_static"
if pkg-config --exists sdl2; then
    # shellcheck disable=SC2046
    "$cc" -std=c99 -Wall -Wextra -Werror "$source/examples/sdl_play.c" $(pkg-config --cflags --libs qolv sdl2) \
        -Wl,-rpath,"$libdir" -o "$work/pc/sdl_play"
fi
readelf -d "$work/pc/render_wav" | grep -q 'NEEDED.*libqolv.so.1' || fail "render_wav does not use libqolv.so.1"
if readelf -d "$work/pc/render_wav_static" | grep -q 'NEEDED.*libqolv'; then fail "the static build uses libqolv.so"; fi

# find_package(qolv).
"$cmake" -S "$source/examples" -B "$work/cm" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/cm.log" 2>&1 ||
    { cat "$work/cm.log"; fail "configuring the examples with find_package failed"; }
"$cmake" --build "$work/cm" >"$work/cm-build.log" 2>&1 || { cat "$work/cm-build.log"; fail "building the examples failed"; }

# The same WAV as qolv-render's, data chunk and header.
render=$prefix/bin/qolv-render
for image in "$source/fuzz/corpus/load/three-tracks-two-patterns.qolv" "$build/data/song.qolv"; do
    name=$(basename "$image" .qolv)
    "$render" "$image" -o - >"$work/$name-stream.wav"
    "$render" "$image" -o "$work/$name-tool.wav"
    "$render" "$image" --raw -o "$work/$name.raw"
    for program in "$work/pc/render_wav" "$work/pc/render_wav_static" "$work/cm/render_wav" "$work/cm/render_wav_static"; do
        out=$work/$name-$(basename "$(dirname "$program")")-$(basename "$program").wav
        "$program" "$image" "$out" || fail "$program $image failed"
        tail -c +45 "$out" | cmp -s - "$work/$name.raw" || fail "$program: the data of $name differs from qolv-render's"
        cmp -s "$out" "$work/$name-stream.wav" || fail "$program: $name differs from qolv-render -o -"
        [ "$(stat -c %s "$out")" = "$(stat -c %s "$work/$name-tool.wav")" ] || fail "$program: $name has another size than qolv-render's WAV file"
    done
done
# The seeking example: from 2 s on, what qolv-render writes from frame 88200 on.
image=$build/data/song.qolv
"$render" "$image" --raw --frames 132300 -o "$work/song-3s.raw"
"$work/cm/seek_progress" "$image" 2 1 "$work/seek.raw" 2>"$work/seek.err" || fail "seek_progress failed: $(cat "$work/seek.err")"
tail -c +$((88200 * 4 + 1)) "$work/song-3s.raw" | cmp -s - "$work/seek.raw" || fail "seek_progress: the frames from 2 s differ from qolv-render's"
grep -q '####' "$work/seek.err" || fail "seek_progress showed no progress bar"

# The Python module installed beside the library finds it there, with no environment.
if command -v python3 >/dev/null; then
    (cd "$work" && env -u QOLV_LIBRARY PYTHONPATH="$libdir/python3/dist-packages" python3 -c \
        "import qolv, sys; s = qolv.Song.open(sys.argv[1]); assert len(s.render(100)) in (100, 400); assert qolv.version() == qolv.__version__" \
        "$image") || fail "the installed Python module does not find the installed library"
fi

"$work/pc/render_wav" "$build/no-such.qolv" "$work/x.wav" 2>"$work/err.txt" && fail "render_wav accepted a missing file"
grep -q "no-such.qolv: cannot open" "$work/err.txt" || fail "render_wav's error: $(cat "$work/err.txt")"

# The SDL player, through SDL's silent driver, for one pass of a short image.
for program in "$work/pc/sdl_play" "$work/cm/sdl_play"; do
    [ -x "$program" ] || continue
    SDL_AUDIODRIVER=dummy timeout 60 "$program" "$source/fuzz/corpus/load/minimal.qolv" 1 >"$work/sdl.out" ||
        fail "$program did not play to the end"
done

# The installed tree may move: qolv.pc finds its prefix from where it lies.
mv "$prefix" "$work/moved"
PKG_CONFIG_PATH=$work/moved/${libdir#$prefix/}/pkgconfig pkg-config --cflags qolv | grep -q -- "-I$work/moved/" ||
    fail "qolv.pc does not follow the moved prefix"
echo "install_examples: all good"
