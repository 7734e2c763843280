"""Builds the extension module quorix._quorix through CMake for setuptools (pyproject.toml
has the package's metadata): `pip install .` and `python3 -m build --wheel` run this.

CMake configures the project with only the library and the module (no tests, examples
or program: the short build), in setuptools' build_temp, with the interpreter that runs
the build. The module links the library's shared object, which the wheel carries next
to the module (found there through the module's run path, $ORIGIN).

Environment: QUORIX_BUILD_JOBS (parallel compile jobs; default the cores),
QUORIX_CMAKE_ARGS (more arguments for the configure step, split on spaces).
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    """The version in CMakeLists.txt's project(): the one version of the project."""
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*Quorix\s+VERSION\s+([0-9][0-9.]*)", text)
    if not match:
        raise RuntimeError("no project(Quorix VERSION ...) in CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQUORIX_BUILD_TESTS=OFF", "-DQUORIX_BUILD_EXAMPLES=OFF", "-DQUORIX_BUILD_TOOLS=OFF",
            "-DQUORIX_BUILD_PYTHON=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
            # numpy's headers as this process sees them: a build environment may hide
            # numpy from the interpreter CMake would ask.
            f"-DPython_NumPy_INCLUDE_DIR={numpy.get_include()}",
            # The module's run path is $ORIGIN: the library sits beside it in the wheel.
            "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON", "-DQUORIX_PYTHON_INSTALL_DIR=.", "-DCMAKE_INSTALL_LIBDIR=quorix",
        ] + os.environ.get("QUORIX_CMAKE_ARGS", "").split()
        subprocess.run(configure, check=True)
        jobs = os.environ.get("QUORIX_BUILD_JOBS") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_quorix", "-j", jobs], check=True)

        built = list((build_dir / "python" / "quorix").glob("_quorix*.so"))
        if len(built) != 1:
            raise RuntimeError(f"CMake did not build the module _quorix in {build_dir}/python/quorix "
                               "(are pybind11 and numpy's headers there? Debian: pybind11-dev python3-dev "
                               "python3-numpy)")
        target = Path(self.get_ext_fullpath(extension.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], target)
        # The library under its soname, the name the module asks the loader for.
        soname = subprocess.run(["objdump", "-p", str(built[0])], check=True, capture_output=True, text=True).stdout
        needed = re.findall(r"NEEDED\s+(libquorix\S*)", soname)
        for name in needed:
            shutil.copy2(build_dir / name, target.parent / name)


setup(
    version=project_version(),
    ext_modules=[Extension("quorix._quorix", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
