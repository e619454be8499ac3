"""qolv: QOLV song images rendered through libqolv, over ctypes (no compiled extension).

    import qolv
    with qolv.Song.open("song.qolv") as song:
        print(song.info.pass_frames)
        song.seek_seconds(30.0)
        frames = song.render(44100)   # numpy int16 array (n, 2) when numpy is installed, else bytes

The frames are those qolv-render writes, bit for bit, from the start of playback: 16-bit stereo
at 44100 frames per second, left first (or at the rate set with `sample_rate`). The library is
found through the QOLV_LIBRARY environment variable (a path), else the copy installed with the
package (pip), else the one installed beside the module (cmake --install), else libqolv.so.1 on
the loader's search path.

A Song may be used from several threads: each song has a lock, so calls on one song take turns
(the interpreter's lock is released while a song renders, seeks or opens), and a song closed
while another thread renders it is closed once that render returns. Different songs render on
different threads at the same time.
"""

import ctypes
import ctypes.util
import errno as _errno
import os
import stat as _stat
import threading
import warnings as _warnings
from typing import Any, Callable, List, NamedTuple, Optional, Tuple, Union

try:
    import numpy as _numpy
except ImportError:  # pragma: no cover - depends on the machine
    _numpy = None

__version__ = "1.0.0"

__all__ = [
    "Song", "Info", "Position", "Peaks", "QolvError", "QolvFileError", "QolvWarning", "probe",
    "version", "SAMPLE_RATE", "CHANNELS", "MIN_SAMPLE_RATE", "MAX_SAMPLE_RATE", "__version__",
]

SAMPLE_RATE = 44100
MIN_SAMPLE_RATE = 8000
MAX_SAMPLE_RATE = 192000
CHANNELS = 2
MAX_TRACKS = 16
MAX_THREADS = 32
MAX_FILE_BYTES = 1 << 30  # larger image files are refused before they are read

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


class QolvFileError(QolvError, OSError):
    """A file the library could not read (code ERROR_FILE): an OSError too, with errno and
    filename where the cause is known. A missing file is also a FileNotFoundError, one that may
    not be read a PermissionError, a directory an IsADirectoryError."""

    def __init__(self, code: int, message: str, errno: Optional[int] = None, filename: Optional[str] = None):
        OSError.__init__(self, errno, message, filename)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        return self.message


class _NotFound(QolvFileError, FileNotFoundError):
    pass


class _Permission(QolvFileError, PermissionError):
    pass


class _IsADirectory(QolvFileError, IsADirectoryError):
    pass


_FILE_ERRORS = {_errno.ENOENT: _NotFound, _errno.ENOTDIR: _NotFound, _errno.EACCES: _Permission,
                _errno.EPERM: _Permission, _errno.EISDIR: _IsADirectory}


class QolvWarning(UserWarning):
    """A value of an image that the loader accepted but that looks unintended."""


class _Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * 256)]


class _Info(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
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
    _fields_ = [("size", ctypes.c_uint32), ("order", ctypes.c_int), ("pattern", ctypes.c_int), ("row", ctypes.c_int),
                ("frame", ctypes.c_uint64), ("pass_frame", ctypes.c_uint64)]


class _Peaks(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("track_count", ctypes.c_int), ("track", ctypes.POINTER(ctypes.c_float)),
                ("master", ctypes.c_float), ("clipped", ctypes.c_uint64)]


_WarningFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)


class _OpenOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("warning", _WarningFn), ("warning_user", ctypes.c_void_p),
                ("sample_rate", ctypes.c_int)]


def _sized(struct_type):
    s = struct_type()
    s.size = ctypes.sizeof(struct_type)
    return s


class Info(NamedTuple):
    tracks: int
    patterns: int
    orders: int
    instruments: int
    tempo: int
    rows_per_beat: int
    samples_per_row: int  # a row lasts samples_per_row + 1 frames
    samples_per_tick: int
    pass_frames: int  # frames of one pass of the order list, at 44100
    sample_rate: int  # the output rate


class Position(NamedTuple):
    order: int
    pattern: int
    row: int
    frame: int  # frames returned since the start of playback, at the output rate
    pass_frame: int  # where the last engine frame lies in its pass, at 44100


class Peaks(NamedTuple):
    track: Tuple[float, ...]  # per track of the song, 1.0 = 16-bit full scale
    master: float
    clipped: int


def _load():
    path = os.environ.get("QOLV_LIBRARY")
    if path:
        return ctypes.CDLL(path)
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [os.path.join(here, "libqolv.so.1")]
    try:
        from . import _location  # written by cmake --install: where the library lies
        candidates.append(os.path.normpath(os.path.join(here, _location.LIBRARY)))
    except ImportError:
        pass
    for candidate in candidates:
        if os.path.exists(candidate):
            return ctypes.CDLL(candidate)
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
_probe = _declare("qolv_probe", ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(_Error))
_open_memory_ex = _declare("qolv_open_memory_ex", _song_p, ctypes.c_void_p, ctypes.c_size_t,
                           ctypes.POINTER(_OpenOptions), ctypes.POINTER(_Error))
_open_file_ex = _declare("qolv_open_file_ex", _song_p, ctypes.c_char_p, ctypes.POINTER(_OpenOptions),
                         ctypes.POINTER(_Error))
_close = _declare("qolv_close", None, _song_p)
_render_s16 = _declare("qolv_render_s16", ctypes.c_size_t, _song_p, ctypes.c_void_p, ctypes.c_size_t)
_render_float = _declare("qolv_render_float", ctypes.c_size_t, _song_p, ctypes.c_void_p, ctypes.c_size_t)
_last_error = _declare("qolv_last_error", ctypes.c_int, _song_p)
_get_info = _declare("qolv_get_info", ctypes.c_int, _song_p, ctypes.POINTER(_Info))
_get_position = _declare("qolv_get_position", ctypes.c_int, _song_p, ctypes.POINTER(_Position))
_sounding_voices = _declare("qolv_sounding_voices", ctypes.c_int, _song_p)
_take_peaks = _declare("qolv_take_peaks", ctypes.c_int, _song_p, ctypes.POINTER(_Peaks))
_seek = _declare("qolv_seek", ctypes.c_int, _song_p, ctypes.c_uint64)
_seek_seconds = _declare("qolv_seek_seconds", ctypes.c_int, _song_p, ctypes.c_double)
_tell = _declare("qolv_tell", ctypes.c_uint64, _song_p)
_restart = _declare("qolv_restart", ctypes.c_int, _song_p)
_swap_memory = _declare("qolv_swap_memory", ctypes.c_int, _song_p, ctypes.c_void_p, ctypes.c_size_t,
                        ctypes.POINTER(_Error))
_swap_pending = _declare("qolv_swap_pending", ctypes.c_int, _song_p)
_set_sample_rate = _declare("qolv_set_sample_rate", ctypes.c_int, _song_p, ctypes.c_int)
_sample_rate = _declare("qolv_sample_rate", ctypes.c_int, _song_p)
_set_passes = _declare("qolv_set_passes", ctypes.c_int, _song_p, ctypes.c_uint32)
_jump = _declare("qolv_jump", ctypes.c_int, _song_p, ctypes.c_int)
_set_track_muted = _declare("qolv_set_track_muted", ctypes.c_int, _song_p, ctypes.c_int, ctypes.c_int)
_track_muted = _declare("qolv_track_muted", ctypes.c_int, _song_p, ctypes.c_int)
_set_track_solo = _declare("qolv_set_track_solo", ctypes.c_int, _song_p, ctypes.c_int, ctypes.c_int)
_track_solo = _declare("qolv_track_solo", ctypes.c_int, _song_p, ctypes.c_int)
_set_track_gain_db = _declare("qolv_set_track_gain_db", ctypes.c_int, _song_p, ctypes.c_int, ctypes.c_double)
_track_gain_db = _declare("qolv_track_gain_db", ctypes.c_double, _song_p, ctypes.c_int)
_set_gain_db = _declare("qolv_set_gain_db", ctypes.c_int, _song_p, ctypes.c_double)
_gain_db = _declare("qolv_gain_db", ctypes.c_double, _song_p)
_set_threads = _declare("qolv_set_threads", ctypes.c_int, _song_p, ctypes.c_int)
_threads = _declare("qolv_threads", ctypes.c_int, _song_p)


def version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _version().decode()


def _check(code: int) -> int:
    if code < 0:
        raise QolvError(code, _strerror(code).decode())
    return code


# An image: bytes, bytearray, memoryview or any object with the buffer protocol (a numpy uint8
# array, an array.array); a path: str, bytes path via os.PathLike.
ImageSource = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, Any]


def _image_bytes(source) -> Optional[bytes]:
    """The image's bytes when source is an image (anything with the buffer protocol), else None."""
    if isinstance(source, (str, os.PathLike)):
        return None
    try:
        view = memoryview(source)
    except TypeError:
        raise TypeError("a song is opened from a path (str or os.PathLike) or from its image "
                        "(an object with the buffer protocol), not from %s" % type(source).__name__) from None
    with view:
        return view.tobytes()


def _file_error(err: _Error, path: str) -> QolvError:
    message = err.message.decode(errors="replace")
    if err.code != ERROR_FILE:
        return QolvError(err.code, message)
    cause = None
    try:
        if _stat.S_ISDIR(os.stat(path).st_mode):
            cause = _errno.EISDIR
    except OSError as e:
        cause = e.errno
    return _FILE_ERRORS.get(cause, QolvFileError)(err.code, message, cause, path)


def _path_bytes(path) -> bytes:
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


_KINDS = ((_stat.S_ISDIR, "a directory"), (_stat.S_ISCHR, "a character device"), (_stat.S_ISBLK, "a block device"),
          (_stat.S_ISFIFO, "a FIFO"), (_stat.S_ISSOCK, "a socket"))


def _read_image_file(source) -> bytes:
    """The bytes of an image file, refused as the library's open refuses it: anything but a
    regular file, or more than MAX_FILE_BYTES, before a byte is read (and without blocking on a
    FIFO)."""
    path = _path_bytes(source)
    name = os.fsdecode(path)

    def refuse(st):
        for test, kind in _KINDS:
            if test(st.st_mode):
                cls = _IsADirectory if kind == "a directory" else QolvFileError
                raise cls(ERROR_FILE, "%s: %s, not a song image file" % (name, kind),
                          _errno.EISDIR if kind == "a directory" else None, name)
        if not _stat.S_ISREG(st.st_mode):
            raise QolvFileError(ERROR_FILE, "%s: not a regular file, not a song image file" % name, None, name)
        if st.st_size > MAX_FILE_BYTES:
            raise QolvFileError(ERROR_FILE, "%s: %d bytes, too large for a song image" % (name, st.st_size), None, name)

    try:
        refuse(os.stat(path))
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except QolvFileError:
        raise
    except OSError as e:
        cls = _FILE_ERRORS.get(e.errno, QolvFileError)
        raise cls(ERROR_FILE, "%s: cannot open: %s" % (name, e.strerror), e.errno, name) from None
    with os.fdopen(fd, "rb") as f:
        refuse(os.fstat(f.fileno()))
        return f.read(MAX_FILE_BYTES + 1)


def probe(source: ImageSource) -> None:
    """Checks that the image (or the image file) would open, without building an engine: returns
    None, or raises what Song.open would raise (QolvError with the loader's reason, QolvFileError
    for a file that cannot be read)."""
    data = _image_bytes(source)
    err = _Error()
    if data is None:
        data = _read_image_file(source)
    code = _probe(data, len(data), ctypes.byref(err))
    if code != OK:
        raise QolvError(err.code, err.message.decode(errors="replace"))


class Song:
    """An open song. Create it with Song.open; close it with close() or a with block."""

    def __init__(self, handle):
        self._handle = handle
        self._lock = threading.Lock()

    @classmethod
    def open(cls, source: ImageSource, *, sample_rate: int = SAMPLE_RATE) -> "Song":
        """Opens a song from a path (str or os.PathLike) or from the image itself (any object
        with the buffer protocol: bytes, bytearray, a numpy uint8 array). The loader's warnings
        (odd values it accepted) are issued as QolvWarning. A file that cannot be read raises
        QolvFileError, an OSError; an image the loader rejects, QolvError with its reason."""
        if not MIN_SAMPLE_RATE <= sample_rate <= MAX_SAMPLE_RATE:
            raise ValueError("sample_rate must be %d .. %d" % (MIN_SAMPLE_RATE, MAX_SAMPLE_RATE))
        data = _image_bytes(source)
        path = None if data is not None else _path_bytes(source)
        collected: List[Tuple[str, int]] = []

        def on_warning(_user, message, offset):
            collected.append((message.decode(errors="replace"), offset))

        options = _sized(_OpenOptions)
        options.warning = _WarningFn(on_warning)
        options.sample_rate = sample_rate
        err = _Error()
        if data is not None:
            handle = _open_memory_ex(data, len(data), ctypes.byref(options), ctypes.byref(err))
        else:
            handle = _open_file_ex(path, ctypes.byref(options), ctypes.byref(err))
        for message, _offset in collected:
            _warnings.warn(message, QolvWarning, stacklevel=2)
        if not handle:
            raise _file_error(err, os.fsdecode(path)) if path is not None else \
                QolvError(err.code, err.message.decode(errors="replace"))
        return cls(handle)

    def _call(self, function: Callable, *args):
        with self._lock:
            if not self._handle:
                raise ValueError("the song is closed")
            return function(self._handle, *args)

    def close(self) -> None:
        """Releases the song (after a call another thread is making on it); later calls raise
        ValueError. Closing twice is harmless."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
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
        out = _sized(_Info)
        _check(self._call(_get_info, ctypes.byref(out)))
        return Info(*(getattr(out, name) for name, _ in _Info._fields_[1:]))

    @property
    def position(self) -> Position:
        """Where the frame rendered last lies (before any: order 0, row 0, frame 0)."""
        out = _sized(_Position)
        _check(self._call(_get_position, ctypes.byref(out)))
        return Position(out.order, out.pattern, out.row, out.frame, out.pass_frame)

    def _render(self, function, frames: int, sample_type, numpy_type):
        if frames < 0:
            raise ValueError("frames must not be negative")

        def run(handle):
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

        return self._call(run)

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

    def seek(self, frame: int) -> None:
        """Goes where a fresh song with the same settings is after rendering `frame` frames: the
        frames rendered next are that song's, bit for bit."""
        if not 0 <= frame < 2 ** 64:
            raise ValueError("frame must be 0 .. 2**64 - 1")
        _check(self._call(_seek, frame))

    def seek_seconds(self, seconds: float) -> None:
        """seek to seconds * the output rate, rounded to the nearest frame."""
        _check(self._call(_seek_seconds, float(seconds)))

    def tell(self) -> int:
        """The frame about to be rendered, counted at the output rate from the start."""
        return self._call(_tell)

    def restart(self) -> None:
        """The state of a fresh open, the settings kept."""
        _check(self._call(_restart))

    def swap(self, source: ImageSource) -> None:
        """Loads another image (or image file) to take the song's place when the row being played
        ends, at the same order position and row, the sounding voices going on."""
        data = _image_bytes(source)
        if data is None:
            data = _read_image_file(source)
        err = _Error()
        code = self._call(_swap_memory, data, len(data), ctypes.byref(err))
        if code != OK:
            raise QolvError(err.code, err.message.decode(errors="replace"))

    @property
    def swap_pending(self) -> bool:
        return _check(self._call(_swap_pending)) == 1

    @property
    def sample_rate(self) -> int:
        """The output rate, 8000 .. 192000; setting it starts the output again from the start."""
        return self._call(_sample_rate)

    @sample_rate.setter
    def sample_rate(self, hz: int) -> None:
        _check(self._call(_set_sample_rate, hz))

    @property
    def threads(self) -> int:
        """The threads rendering the song now; set it to N (0: the library chooses)."""
        return self._call(_threads)

    @threads.setter
    def threads(self, count: int) -> None:
        _check(self._call(_set_threads, count))

    def set_passes(self, passes: int) -> None:
        """Ends playback after `passes` passes of the order list; 0 plays for ever."""
        if not 0 <= passes <= 0xFFFFFFFF:
            raise ValueError("passes must be 0 .. 2**32 - 1")
        _check(self._call(_set_passes, passes))

    def jump(self, order: int) -> None:
        """Goes on at row 0 of order position `order` when the current row ends."""
        _check(self._call(_jump, order))

    def mute(self, track: int, muted: bool = True) -> None:
        _check(self._call(_set_track_muted, track, 1 if muted else 0))

    def muted(self, track: int) -> bool:
        return _check(self._call(_track_muted, track)) == 1

    def solo(self, track: int, soloed: bool = True) -> None:
        """While any track is soloed, the tracks that are not are left out as muted ones are."""
        _check(self._call(_set_track_solo, track, 1 if soloed else 0))

    def soloed(self, track: int) -> bool:
        return _check(self._call(_track_solo, track)) == 1

    def set_track_gain_db(self, track: int, db: float) -> None:
        """A gain on one track, -96 .. +24 dB; 0 leaves it as the song makes it."""
        _check(self._call(_set_track_gain_db, track, float(db)))

    def track_gain_db(self, track: int) -> float:
        if not 0 <= track < self.info.tracks:
            raise QolvError(ERROR_RANGE, _strerror(ERROR_RANGE).decode())
        return self._call(_track_gain_db, track)

    @property
    def gain_db(self) -> float:
        return self._call(_gain_db)

    @gain_db.setter
    def gain_db(self, db: float) -> None:
        _check(self._call(_set_gain_db, db))

    @property
    def sounding_voices(self) -> int:
        return _check(self._call(_sounding_voices))

    def take_peaks(self) -> Peaks:
        """The meters since the previous take, then cleared; one per track of the song."""
        meters = (ctypes.c_float * MAX_TRACKS)()
        out = _sized(_Peaks)
        out.track_count = MAX_TRACKS
        out.track = meters
        _check(self._call(_take_peaks, ctypes.byref(out)))
        return Peaks(tuple(meters[: out.track_count]), out.master, out.clipped)
