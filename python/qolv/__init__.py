"""qolv: QOLV song images rendered through libqolv, over ctypes (no compiled extension).

    import qolv
    with qolv.Song.open("song.qolv") as song:
        print(song.info.pass_frames)
        frames = song.render(44100)   # numpy int16 array (n, 2) when numpy is installed, else bytes

The frames are those qolv-render writes, bit for bit, from the start of playback: 16-bit stereo
at 44100 frames per second, left first. The library is found through the QOLV_LIBRARY
environment variable (a path), else as libqolv.so.1 on the loader's search path.

A Song may be used from one thread at a time; different songs may render on different threads
at once.
"""

import ctypes
import ctypes.util
import os
from typing import NamedTuple, Optional

try:
    import numpy as _numpy
except ImportError:  # pragma: no cover - depends on the machine
    _numpy = None

__all__ = ["Song", "Info", "Position", "Peaks", "QolvError", "version", "SAMPLE_RATE", "CHANNELS"]

SAMPLE_RATE = 44100
CHANNELS = 2
MAX_TRACKS = 16

OK = 0
ERROR_NULL = -1
ERROR_RANGE = -2
ERROR_OVERFLOW = -3
ERROR_IMAGE = -4
ERROR_FILE = -5
ERROR_MEMORY = -6
ERROR_INTERNAL = -7


class QolvError(Exception):
    """A failure reported by the library: `code` is one of the ERROR_ values."""

    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code = code
        self.message = message


class _Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * 256)]


class _Info(ctypes.Structure):
    _fields_ = [
        ("tracks", ctypes.c_int),
        ("patterns", ctypes.c_int),
        ("orders", ctypes.c_int),
        ("instruments", ctypes.c_int),
        ("tempo", ctypes.c_int),
        ("rows_per_beat", ctypes.c_int),
        ("samples_per_row", ctypes.c_int),
        ("samples_per_tick", ctypes.c_int),
        ("pass_frames", ctypes.c_uint64),
        ("sample_rate", ctypes.c_int),
    ]


class _Position(ctypes.Structure):
    _fields_ = [("order", ctypes.c_int), ("pattern", ctypes.c_int), ("row", ctypes.c_int), ("frame", ctypes.c_uint64)]


class _Peaks(ctypes.Structure):
    _fields_ = [("track", ctypes.c_float * MAX_TRACKS), ("master", ctypes.c_float), ("clipped", ctypes.c_uint64)]


class Info(NamedTuple):
    tracks: int
    patterns: int
    orders: int
    instruments: int
    tempo: int
    rows_per_beat: int
    samples_per_row: int  # a row lasts samples_per_row + 1 frames
    samples_per_tick: int
    pass_frames: int  # frames of one pass of the order list
    sample_rate: int


class Position(NamedTuple):
    order: int
    pattern: int
    row: int
    frame: int  # frames rendered since the song was opened


class Peaks(NamedTuple):
    track: tuple  # per track, 1.0 = 16-bit full scale
    master: float
    clipped: int


def _load():
    path = os.environ.get("QOLV_LIBRARY")
    if path:
        return ctypes.CDLL(path)
    try:
        return ctypes.CDLL("libqolv.so.1")
    except OSError:
        found = ctypes.util.find_library("qolv")
        if not found:
            raise
        return ctypes.CDLL(found)


_lib = _load()
_song_p = ctypes.c_void_p


def _declare(name, restype, *argtypes):
    f = getattr(_lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


_version = _declare("qolv_version", ctypes.c_char_p)
_strerror = _declare("qolv_strerror", ctypes.c_char_p, ctypes.c_int)
_open_memory = _declare("qolv_open_memory", _song_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(_Error))
_open_file = _declare("qolv_open_file", _song_p, ctypes.c_char_p, ctypes.POINTER(_Error))
_close = _declare("qolv_close", None, _song_p)
_render_s16 = _declare("qolv_render_s16", ctypes.c_size_t, _song_p, ctypes.c_void_p, ctypes.c_size_t)
_render_float = _declare("qolv_render_float", ctypes.c_size_t, _song_p, ctypes.c_void_p, ctypes.c_size_t)
_last_error = _declare("qolv_last_error", ctypes.c_int, _song_p)
_get_info = _declare("qolv_get_info", ctypes.c_int, _song_p, ctypes.POINTER(_Info))
_get_position = _declare("qolv_get_position", ctypes.c_int, _song_p, ctypes.POINTER(_Position))
_sounding_voices = _declare("qolv_sounding_voices", ctypes.c_int, _song_p)
_take_peaks = _declare("qolv_take_peaks", ctypes.c_int, _song_p, ctypes.POINTER(_Peaks))
_set_passes = _declare("qolv_set_passes", ctypes.c_int, _song_p, ctypes.c_uint32)
_jump = _declare("qolv_jump", ctypes.c_int, _song_p, ctypes.c_int)
_set_track_muted = _declare("qolv_set_track_muted", ctypes.c_int, _song_p, ctypes.c_int, ctypes.c_int)
_track_muted = _declare("qolv_track_muted", ctypes.c_int, _song_p, ctypes.c_int)
_set_gain_db = _declare("qolv_set_gain_db", ctypes.c_int, _song_p, ctypes.c_double)
_gain_db = _declare("qolv_gain_db", ctypes.c_double, _song_p)


def version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _version().decode()


def _check(code: int) -> int:
    if code < 0:
        raise QolvError(code, _strerror(code).decode())
    return code


class Song:
    """An open song. Create it with Song.open; close it with close() or a with block."""

    def __init__(self, handle):
        self._handle = handle

    @classmethod
    def open(cls, source) -> "Song":
        """Opens a song from a path (str or os.PathLike) or from the image itself (bytes-like)."""
        err = _Error()
        if isinstance(source, (bytes, bytearray, memoryview)):
            data = bytes(source)
            handle = _open_memory(data, len(data), ctypes.byref(err))
        else:
            handle = _open_file(os.fsencode(source), ctypes.byref(err))
        if not handle:
            raise QolvError(err.code, err.message.decode(errors="replace"))
        return cls(handle)

    def _live(self):
        if not self._handle:
            raise ValueError("the song is closed")
        return self._handle

    def close(self) -> None:
        """Releases the song; later calls raise ValueError. Closing twice is harmless."""
        if self._handle:
            _close(self._handle)
            self._handle = None

    @property
    def closed(self) -> bool:
        return not self._handle

    def __enter__(self) -> "Song":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        self.close()

    @property
    def info(self) -> Info:
        out = _Info()
        _check(_get_info(self._live(), ctypes.byref(out)))
        return Info(*(getattr(out, name) for name, _ in _Info._fields_))

    @property
    def position(self) -> Position:
        """Where the frame rendered last lies (before any: order 0, row 0, frame 0)."""
        out = _Position()
        _check(_get_position(self._live(), ctypes.byref(out)))
        return Position(out.order, out.pattern, out.row, out.frame)

    def _render(self, function, frames: int, sample_type, numpy_type):
        if frames < 0:
            raise ValueError("frames must not be negative")
        handle = self._live()
        if _numpy is not None:
            out = _numpy.empty((frames, CHANNELS), dtype=numpy_type)
            n = function(handle, out.ctypes.data, frames)
            result = out[:n]
        else:
            buffer = (sample_type * (CHANNELS * frames))()
            n = function(handle, buffer, frames)
            result = bytes(buffer)[: n * CHANNELS * ctypes.sizeof(sample_type)]
        if n == 0 and frames > 0:
            _check(_last_error(handle))
        return result

    def render(self, frames: int):
        """Renders up to `frames` frames: a numpy int16 array of shape (n, 2) when numpy is
        installed, else bytes of interleaved 16-bit samples in the machine's order (little-endian
        on the machines qolv runs on). Fewer than asked once the set passes are nearly over,
        and none at their end."""
        return self._render(_render_s16, frames, ctypes.c_int16, "int16")

    def render_float(self, frames: int):
        """The same frames as the master bus values before the clip and the 16-bit conversion,
        full scale 1.0 (louder passages go past it): numpy float32 (n, 2), else bytes of
        interleaved 32-bit floats."""
        return self._render(_render_float, frames, ctypes.c_float, "float32")

    def set_passes(self, passes: int) -> None:
        """Ends playback after `passes` passes of the order list; 0 plays for ever."""
        if not 0 <= passes <= 0xFFFFFFFF:
            raise ValueError("passes must be 0 .. 2**32 - 1")
        _check(_set_passes(self._live(), passes))

    def jump(self, order: int) -> None:
        """Goes on at row 0 of order position `order` when the current row ends."""
        _check(_jump(self._live(), order))

    def mute(self, track: int, muted: bool = True) -> None:
        _check(_set_track_muted(self._live(), track, 1 if muted else 0))

    def muted(self, track: int) -> bool:
        return _check(_track_muted(self._live(), track)) == 1

    @property
    def gain_db(self) -> float:
        return _gain_db(self._live())

    @gain_db.setter
    def gain_db(self, db: float) -> None:
        _check(_set_gain_db(self._live(), db))

    @property
    def sounding_voices(self) -> int:
        return _check(_sounding_voices(self._live()))

    def take_peaks(self) -> Peaks:
        """The meters since the previous take, then cleared."""
        out = _Peaks()
        _check(_take_peaks(self._live(), ctypes.byref(out)))
        return Peaks(tuple(out.track), out.master, out.clipped)
