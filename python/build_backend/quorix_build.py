"""The package's build backend: setuptools' own (setuptools.build_meta), reached offline.

pip builds a package in an isolated environment into which it downloads the build
requirements, hiding the interpreter's own packages; without a network that download
fails, although the system's setuptools, wheel and numpy (Debian's python3-setuptools,
python3-wheel and python3-numpy: the module is compiled against numpy's headers) would
do. So pyproject.toml asks for nothing, and this backend, when setuptools or numpy is
not in the build environment, takes the interpreter's own site directories back onto
the path and uses what it finds there; it asks pip only for what is still missing.
Where pip did install them (or runs with --no-build-isolation) nothing changes.
"""
import importlib.util
import site
import sys

BUILD_NEEDS = ("setuptools", "numpy")

if any(importlib.util.find_spec(name) is None for name in BUILD_NEEDS):
    for directory in site.getsitepackages() + site.getsitepackages([sys.base_prefix]):
        if directory not in sys.path:
            sys.path.append(directory)

from setuptools import build_meta as _setuptools  # noqa: E402
from setuptools.build_meta import *  # noqa: E402,F401,F403


def _missing(requirements):
    """The requirements that are not importable here (setuptools asks for wheel)."""
    return [r for r in requirements if importlib.util.find_spec(r.split(">")[0].split("=")[0].strip()) is None]


def get_requires_for_build_wheel(config_settings=None):
    return _missing(_setuptools.get_requires_for_build_wheel(config_settings) + ["numpy"])


def get_requires_for_build_sdist(config_settings=None):
    return _missing(_setuptools.get_requires_for_build_sdist(config_settings))


def get_requires_for_build_editable(config_settings=None):
    return _missing(_setuptools.get_requires_for_build_editable(config_settings) + ["numpy"])
