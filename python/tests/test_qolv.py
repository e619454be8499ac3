"""The Python module against qolv-render. QOLV_LIBRARY names the library, QOLV_RENDER the
qolv-render program, QOLV_BUILTIN_IMAGE the built-in song's image file and QOLV_PROJECT_VERSION
the version the build was made as."""

import array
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
        assert song.position == qolv.Position(0, 0, 0, 0)
        row = info.samples_per_row + 1
        song.render(row)
        assert song.position[:3] == (0, 0, 0)
        song.render(1)
        assert song.position == qolv.Position(0, 0, 1, row + 1)
        song.jump(2)
        song.render(row)
        pos = song.position
        assert (pos.order, pos.row) == (2, 0)
        assert song.sounding_voices >= 0
        peaks = song.take_peaks()
        assert len(peaks.track) == 16 and max(peaks.track) > 0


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
