"""The Python module against qolv-render. QOLV_LIBRARY names the library, QOLV_RENDER the
qolv-render program, QOLV_BUILTIN_IMAGE the built-in song's image file and QOLV_PROJECT_VERSION
the version the build was made as."""

import array
import errno
import threading
import warnings
import math
import os
import pathlib
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import qolv  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
IMAGES = sorted((ROOT / "fuzz" / "corpus" / "load").glob("*.qolv"))
BUILTIN = pathlib.Path(os.environ["QOLV_BUILTIN_IMAGE"])
RENDER = os.environ["QOLV_RENDER"]


def tool_frames(image, *arguments) -> bytes:
    return subprocess.run([RENDER, str(image), "--raw", "-o", "-", *arguments], check=True,
                          stdout=subprocess.PIPE).stdout


@pytest.fixture
def without_numpy(monkeypatch):
    monkeypatch.setattr(qolv, "_numpy", None)


@pytest.mark.parametrize("image", IMAGES + [BUILTIN], ids=lambda p: p.name)
def test_render_as_bytes_equals_qolv_render(image, without_numpy):
    expected = tool_frames(image, "--frames", "30000")
    with qolv.Song.open(image) as song:
        got = b"".join(song.render(n) for n in (1, 440, 441, 10000, 19118))
    assert isinstance(got, bytes)
    assert got == expected


def test_render_as_numpy_equals_qolv_render_from_bytes_or_path():
    numpy = pytest.importorskip("numpy")
    expected = numpy.frombuffer(tool_frames(BUILTIN, "--frames", "100000"), dtype="<i2").reshape(-1, 2)
    for source in (BUILTIN, str(BUILTIN), BUILTIN.read_bytes(), bytearray(BUILTIN.read_bytes())):
        with qolv.Song.open(source) as song:
            first = song.render(33333)
            rest = song.render(100000 - 33333)
        assert first.dtype == numpy.int16 and first.shape == (33333, 2)
        assert numpy.array_equal(numpy.concatenate([first, rest]), expected)
        assert numpy.abs(expected).max() > 3000


def test_passes_end_the_render_where_qolv_render_ends():
    image = ROOT / "fuzz" / "corpus" / "load" / "three-tracks-two-patterns.qolv"
    expected = tool_frames(image, "--loops", "2")
    with qolv.Song.open(image) as song:
        info = song.info
        song.set_passes(2)
        chunks = []
        while True:
            chunk = song.render(4096)
            if len(chunk) == 0:
                break
            chunks.append(chunk if isinstance(chunk, bytes) else chunk.tobytes())
        assert b"".join(chunks) == expected
        assert len(expected) == 2 * info.pass_frames * 4
        assert song.position.frame == 2 * info.pass_frames


def test_info_and_position_follow_the_rows():
    with qolv.Song.open(BUILTIN) as song:
        info = song.info
        assert (info.sample_rate, info.tempo, info.rows_per_beat) == (44100, 100, 4)
        assert info.tracks == 10 and info.orders == 8
        assert song.position == qolv.Position(0, 0, 0, 0, 0)
        row = info.samples_per_row + 1
        song.render(row)
        assert song.position[:3] == (0, 0, 0)
        song.render(1)
        assert song.position == qolv.Position(0, 0, 1, row + 1, row)
        song.jump(2)
        song.render(row)
        pos = song.position
        assert (pos.order, pos.row) == (2, 0)
        assert song.sounding_voices >= 0
        peaks = song.take_peaks()
        assert len(peaks.track) == info.tracks and max(peaks.track) > 0


def _convert(v):
    """The 16-bit conversion of a bus value: clipped to -1..1, times 32767, truncated toward 0."""
    return 0 if math.isnan(v) else math.trunc(max(-1.0, min(1.0, v)) * 32767)


def _sample_matches_float(sample, f):
    """The sample converts the double bus value that the float rounds: a value within half a float
    step of f on either side, so the sample lies between the conversions of those two ends."""
    if math.isnan(f):
        return sample == 0
    if math.isinf(f):
        return sample == _convert(f)
    lo, hi = _float_neighbours(f)
    return _convert((f + lo) / 2) <= sample <= _convert((f + hi) / 2)


def _float_neighbours(f):
    """The single-precision values just below and just above the float f."""
    bits = struct.unpack("<i", struct.pack("<f", f))[0]
    def at(b):
        return struct.unpack("<f", struct.pack("<i", b))[0]
    if f == 0:
        return -(2.0 ** -149), 2.0 ** -149
    if bits >= 0:
        return at(bits - 1), at(bits + 1)
    return at(bits + 1), at(bits - 1)


def test_float_frames_are_the_bus_values_the_16_bit_frames_convert(without_numpy):
    with qolv.Song.open(BUILTIN) as a, qolv.Song.open(BUILTIN) as b:
        ints = array.array("h", a.render(20000))
        floats = array.array("f", b.render_float(20000))
    assert len(ints) == len(floats) == 40000
    assert all(_sample_matches_float(i, f) for i, f in zip(ints, floats))
    # Almost every float converts to its sample itself; they carry more than 16 bits.
    assert sum(_convert(f) != i for i, f in zip(ints, floats)) < 40
    assert sum(abs(f * 32767 - round(f * 32767)) > 0.01 for f in floats) > 20000
    assert max(abs(i) for i in ints) > 1000


def test_controls_and_their_errors():
    with qolv.Song.open(BUILTIN) as song:
        song.mute(3)
        assert song.muted(3) and not song.muted(2)
        song.gain_db = -6.5
        assert song.gain_db == -6.5
        for call in (lambda: song.mute(16), lambda: song.jump(8), lambda: setattr(song, "gain_db", 30.0)):
            with pytest.raises(qolv.QolvError) as failure:
                call()
            assert failure.value.code == qolv.ERROR_RANGE


def test_failures_raise_with_the_loaders_reason(tmp_path):
    whole = BUILTIN.read_bytes()
    with pytest.raises(qolv.QolvError) as failure:
        qolv.Song.open(whole[:100])
    assert failure.value.code == qolv.ERROR_IMAGE
    assert "offset" in str(failure.value)
    missing = tmp_path / "missing.qolv"
    with pytest.raises(qolv.QolvError) as failure:
        qolv.Song.open(missing)
    assert failure.value.code == qolv.ERROR_FILE
    assert str(missing) in failure.value.message
    # File errors are OSErrors too, of the kind an open() of the file raises.
    assert isinstance(failure.value, FileNotFoundError)
    assert failure.value.errno == errno.ENOENT and failure.value.filename == str(missing)
    with pytest.raises(IsADirectoryError):
        qolv.Song.open(tmp_path)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(qolv.QolvFileError) as failure:
        qolv.Song.open(fifo)
    assert isinstance(failure.value, OSError) and "FIFO" in str(failure.value)
    # The probe and the swap read files as the open does: no FIFO holds them.
    for call in (lambda: qolv.probe(fifo), lambda: qolv.Song.open(BUILTIN).swap(fifo)):
        with pytest.raises(qolv.QolvFileError, match="FIFO"):
            call()
    with pytest.raises(FileNotFoundError):
        qolv.probe(missing)
    with pytest.raises(IsADirectoryError):
        qolv.probe(tmp_path)
    # An embedded NUL is refused as open() refuses it.
    with pytest.raises(ValueError, match="null"):
        open(str(BUILTIN) + "\0x", "rb")
    with pytest.raises(ValueError, match="null"):
        qolv.Song.open(str(BUILTIN) + "\0x")
    with pytest.raises(TypeError):
        qolv.Song.open(12345)


def test_a_closed_song_refuses_every_call():
    song = qolv.Song.open(BUILTIN)
    with song:
        assert not song.closed
    assert song.closed
    with pytest.raises(ValueError):
        song.render(10)
    with pytest.raises(ValueError):
        song.info
    song.close()


def test_version_is_the_projects():
    assert qolv.version() == os.environ["QOLV_PROJECT_VERSION"]
    assert qolv.__version__ == qolv.version()
    assert (pathlib.Path(qolv.__file__).parent / "py.typed").is_file()


def test_seek_is_the_render_and_discard_and_restart_a_fresh_open(without_numpy):
    with qolv.Song.open(BUILTIN) as reference:
        whole = reference.render(150000)
    with qolv.Song.open(BUILTIN) as song:
        song.render(100000)
        song.seek(54321)
        assert song.tell() == 54321 and song.position.frame == 54321
        assert song.render(40000) == whole[54321 * 4:94321 * 4]
        song.seek_seconds(3.0)
        assert song.tell() == 3 * 44100
        assert song.render(1000) == whole[132300 * 4:133300 * 4]
        song.restart()
        assert song.tell() == 0
        assert song.render(5000) == whole[:5000 * 4]
        with pytest.raises(qolv.QolvError) as failure:
            song.seek_seconds(-1.0)
        assert failure.value.code == qolv.ERROR_RANGE
        with pytest.raises(ValueError):
            song.seek(-1)


def test_buffer_protocol_images_and_probe():
    numpy = pytest.importorskip("numpy")
    raw = BUILTIN.read_bytes()
    with qolv.Song.open(raw) as a, qolv.Song.open(numpy.frombuffer(raw, dtype=numpy.uint8)) as b, \
            qolv.Song.open(array.array("B", raw)) as c:
        first = a.render(20000)
        assert numpy.array_equal(first, b.render(20000)) and numpy.array_equal(first, c.render(20000))
    # Not contiguous: every other byte of a doubled image is the image.
    doubled = numpy.repeat(numpy.frombuffer(raw, dtype=numpy.uint8), 2)[::2]
    with qolv.Song.open(doubled) as d:
        assert d.info.tracks == 10
    qolv.probe(raw)
    qolv.probe(BUILTIN)
    with pytest.raises(qolv.QolvError) as probed:
        qolv.probe(raw[:100])
    with pytest.raises(qolv.QolvError) as opened:
        qolv.Song.open(raw[:100])
    assert probed.value.code == opened.value.code == qolv.ERROR_IMAGE
    assert probed.value.message == opened.value.message


def test_the_loaders_warnings_are_python_warnings():
    odd = ROOT / "tests" / "fixtures" / "song" / "regressions"
    found = []
    for image in sorted(odd.glob("*.qolv")):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                qolv.Song.open(image).close()
            except qolv.QolvError:
                continue
        found += [w for w in caught if issubclass(w.category, qolv.QolvWarning)]
    assert found, "no regression image gave a warning"
    assert all("offset" in str(w.message) for w in found)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qolv.Song.open(BUILTIN).close()  # a clean image warns of nothing


def test_rate_threads_solo_and_track_gain(without_numpy):
    with qolv.Song.open(BUILTIN) as plain, qolv.Song.open(BUILTIN, sample_rate=48000) as fast:
        assert fast.sample_rate == 48000 and fast.info.sample_rate == 48000
        out = fast.render(48000)
        assert len(out) == 48000 * 4
        fast.sample_rate = 44100
        assert fast.tell() == 0 and fast.render(30000) == plain.render(30000)
        with pytest.raises(qolv.QolvError):
            fast.sample_rate = 7000
    with qolv.Song.open(BUILTIN) as a, qolv.Song.open(BUILTIN) as b:
        b.threads = 3
        assert b.threads == 3
        b.threads = 64
        assert b.threads == qolv.MAX_THREADS
        a.solo(2)
        for t in range(a.info.tracks):
            if t != 2:
                b.mute(t)
        assert a.soloed(2) and not a.soloed(1)
        assert a.render(30000) == b.render(30000)
        a.set_track_gain_db(2, -6.0)
        assert a.track_gain_db(2) == -6.0
        with pytest.raises(qolv.QolvError):
            a.set_track_gain_db(2, 30.0)
        with pytest.raises(qolv.QolvError):
            a.track_gain_db(10)


def test_swap_takes_the_new_song_at_the_row_boundary(without_numpy):
    other = ROOT / "fuzz" / "corpus" / "load" / "rich.qolv"
    with qolv.Song.open(BUILTIN) as song:
        song.render(1000)
        song.swap(other)
        assert song.swap_pending
        song.render(song.info.samples_per_row + 1)
        assert not song.swap_pending
        assert song.info == qolv.Song.open(other).info
        with pytest.raises(qolv.QolvError):
            song.swap(b"QOLV")


def test_one_song_from_two_threads_and_closed_while_rendering():
    song = qolv.Song.open(BUILTIN)
    song.threads = 2
    errors = []
    started = threading.Event()

    def render():
        try:
            started.set()
            while True:
                song.render(4096)
                song.position
        except ValueError:
            pass  # closed under it: refused, not crashed
        except Exception as e:  # pragma: no cover - the failure this test looks for
            errors.append(e)

    threads = [threading.Thread(target=render) for _ in range(2)]
    for t in threads:
        t.start()
    started.wait()
    seeker = threading.Thread(target=lambda: [song.seek(f) for f in (1000, 50000, 3000)])
    seeker.start()
    seeker.join()
    song.close()
    for t in threads:
        t.join(30)
    assert not errors and song.closed
    assert all(not t.is_alive() for t in threads)


@pytest.mark.parametrize("where", ["python", "."])
def test_pip_installs_the_package_with_its_library_into_a_fresh_environment(tmp_path, where):
    build = os.environ.get("QOLV_BUILD_DIR")
    if not build:
        pytest.skip("QOLV_BUILD_DIR is not set")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    environment = dict(os.environ, QOLV_CMAKE_BUILD_DIR=build)
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet",
                    str(ROOT / where)], check=True, env=environment)
    # No QOLV_LIBRARY, no LD_LIBRARY_PATH, not from this tree.
    clean = {k: v for k, v in os.environ.items() if k not in ("QOLV_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    out = subprocess.run([str(python), "-c", "import qolv, sys; s = qolv.Song.open(sys.argv[1]); "
                          "print(qolv.__file__, qolv.version(), len(s.render(100)))", str(BUILTIN)],
                         check=True, env=clean, cwd=tmp_path, stdout=subprocess.PIPE, text=True).stdout.split()
    assert out[0].startswith(str(venv)) and out[1] == qolv.version() and out[2] in ("100", "400")
    site = pathlib.Path(out[0]).parent
    assert (site / "libqolv.so.1").is_file() and (site / "py.typed").is_file()


def test_the_interpreter_runs_other_threads_while_a_song_seeks():
    import time
    with qolv.Song.open(BUILTIN) as song:
        took = []

        def seek():
            start = time.perf_counter()
            song.seek(30 * 44100)
            took.append(time.perf_counter() - start)

        # The longest this thread waits for a turn while the other seeks: held by the seek, the
        # interpreter's lock would keep it waiting for (nearly) the whole seek.
        worker = threading.Thread(target=seek)
        longest, last = 0.0, time.perf_counter()
        worker.start()
        while worker.is_alive():
            now = time.perf_counter()
            longest, last = max(longest, now - last), now
        worker.join()
    assert took and took[0] > 0.05
    assert longest < 0.5 * took[0], "waited %.3f s of a %.3f s seek" % (longest, took[0])
