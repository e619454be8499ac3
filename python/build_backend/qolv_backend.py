"""The qolv package's build backend (PEP 517): builds libqolv with the project's CMake and
writes a wheel holding the module, its type marker and the library.

The source tree is the repository around this folder. QOLV_CMAKE_BUILD_DIR names a build folder
to use (configured there if it is not yet); by default a temporary one is made and removed.
Extra CMake arguments may come in QOLV_CMAKE_ARGS (split on spaces)."""

import base64
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sysconfig
import tempfile
import zipfile

PACKAGE = pathlib.Path(__file__).resolve().parents[1]  # python/
ROOT = PACKAGE.parent
NAME = "qolv"
LIBRARY = "libqolv.so.1"


def _version() -> str:
    text = (PACKAGE / "qolv" / "__init__.py").read_text()
    return re.search(r'^__version__ = "([^"]+)"', text, re.M).group(1)


def _tag() -> str:
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "py3-none-" + platform


def _metadata() -> str:
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: QOLV song images rendered through libqolv\n"
            "Requires-Python: >=3.8\n" % (NAME, _version()))


def _wheel_file() -> str:
    return "Wheel-Version: 1.0\nGenerator: qolv_backend\nRoot-Is-Purelib: false\nTag: %s\n" % _tag()


def _build_library(build: pathlib.Path) -> pathlib.Path:
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    extra = os.environ.get("QOLV_CMAKE_ARGS", "").split()
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *generator, "-DCMAKE_BUILD_TYPE=Release",
                        "-DQOLV_TESTS=OFF", "-DQOLV_BENCH=OFF", *extra], check=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "qolv_shared"], check=True)
    library = (build / LIBRARY).resolve()
    if not library.is_file():
        raise RuntimeError("the build made no %s in %s" % (LIBRARY, build))
    return library


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _dist_info() -> str:
    return "%s-%s.dist-info" % (NAME, _version())


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    folder = pathlib.Path(metadata_directory) / _dist_info()
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata())
    (folder / "WHEEL").write_text(_wheel_file())
    return folder.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    chosen = os.environ.get("QOLV_CMAKE_BUILD_DIR")
    temporary = None if chosen else tempfile.mkdtemp(prefix="qolv-wheel-")
    try:
        library = _build_library(pathlib.Path(chosen or temporary))
        files = {"qolv/" + p.name: p.read_bytes() for p in sorted((PACKAGE / "qolv").iterdir())
                 if p.suffix == ".py" or p.name == "py.typed"}
        files["qolv/" + LIBRARY] = library.read_bytes()
        info = _dist_info()
        files[info + "/METADATA"] = _metadata().encode()
        files[info + "/WHEEL"] = _wheel_file().encode()
        record = [_record_line(name, data) for name, data in files.items()] + [info + "/RECORD,,"]
        files[info + "/RECORD"] = ("\n".join(record) + "\n").encode()
        name = "%s-%s-%s.whl" % (NAME, _version(), _tag())
        with zipfile.ZipFile(pathlib.Path(wheel_directory) / name, "w", zipfile.ZIP_DEFLATED) as wheel:
            for path, data in files.items():
                entry = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
                entry.external_attr = (0o755 if path.endswith(LIBRARY) else 0o644) << 16
                entry.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(entry, data)
        return name
    finally:
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_sdist(sdist_directory, config_settings=None):
    # The package's source is the whole repository (the library's C++ tree and its CMake), not
    # this folder: install from a checkout of it.
    raise RuntimeError("qolv makes no source distribution: install from the repository (pip install ./python)")
