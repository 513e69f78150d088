"""The package's own build backend (PEP 517, with PEP 660's editable installs).

The package is a handful of pure-Python files, so a wheel is a zip file with three small
metadata files beside them. Building it here, with the standard library alone, lets
`pip install ./python` work offline in any virtual environment: pip's isolated build then has
nothing to fetch, where setuptools would need itself and `wheel` from an index. pybuild builds
the Debian package through the same hooks.
"""

import base64
import gzip
import hashlib
import io
import os
import stat
import sys
import tarfile
import time
import zipfile

if sys.version_info >= (3, 11):
    import tomllib
else:  # pyproject.toml asks for tomli on these
    import tomli as tomllib

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "zoveveru"
# What goes into the wheel from the package folder; caches and editor files stay out.
PACKAGE_FILES = (".py", "py.typed")


def _project():
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _metadata(project):
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    return "\n".join(lines) + "\n"


def _entry_points(project):
    scripts = project.get("scripts", {})
    if not scripts:
        return None
    return "[console_scripts]\n" + "".join(f"{k} = {v}\n" for k, v in sorted(scripts.items()))


def _package_files():
    """(path in the archive, path on disk) of the package's own files, in a stable order."""
    found = []
    root = os.path.join(HERE, PACKAGE)
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(PACKAGE_FILES):
                path = os.path.join(folder, name)
                found.append((os.path.relpath(path, HERE).replace(os.sep, "/"), path))
    return found


def _stamp():
    """The time every archive member carries: SOURCE_DATE_EPOCH when the build sets it (Debian
    does, for reproducible packages), else now; zip cannot go below 1980."""
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    return max(epoch, 315532800)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def _write_wheel(wheel_directory, members):
    """members: (name in the wheel, bytes), without the dist-info folder's files."""
    project = _project()
    dist = f"{project['name'].replace('-', '_')}-{project['version']}"
    info = f"{dist}.dist-info"
    members = list(members)
    members.append((f"{info}/METADATA", _metadata(project).encode()))
    members.append((f"{info}/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: zv_backend\nRoot-Is-Purelib: true\n"
        "Tag: py3-none-any\n").encode()))
    entry_points = _entry_points(project)
    if entry_points:
        members.append((f"{info}/entry_points.txt", entry_points.encode()))
    record = "".join(_record_line(name, data) for name, data in members)
    record += f"{info}/RECORD,,\n"
    members.append((f"{info}/RECORD", record.encode()))

    filename = f"{dist}-py3-none-any.whl"
    stamp = time.gmtime(_stamp())[:6]
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for name, data in members:
            entry = zipfile.ZipInfo(name, stamp)
            entry.external_attr = (stat.S_IFREG | 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return filename


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory,
                        ((name, _read(path)) for name, path in _package_files()))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file puts this source folder on sys.path: edits show without a reinstall.
    return _write_wheel(wheel_directory, [(f"__editable__.{PACKAGE}.pth",
                                           (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{project['name']}-{project['version']}"
    sources = [("pyproject.toml", os.path.join(HERE, "pyproject.toml")),
               ("backend/zv_backend.py", os.path.abspath(__file__))] + _package_files()
    members = [(name, _read(path)) for name, path in sources]
    members.append(("PKG-INFO", _metadata(project).encode()))
    filename = f"{base}.tar.gz"
    stamp = _stamp()
    with gzip.GzipFile(os.path.join(sdist_directory, filename), "wb", mtime=stamp) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.PAX_FORMAT) as sdist:
        for name, data in sorted(members):
            entry = tarfile.TarInfo(f"{base}/{name}")
            entry.size, entry.mtime, entry.mode = len(data), stamp, 0o644
            sdist.addfile(entry, io.BytesIO(data))
    return filename
