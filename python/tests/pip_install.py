"""Installs the package the way its users do, offline, and checks what they get.

    pip_install.py SOURCE_DIR WORK_DIR

In a copy of the source (so that setuptools' build folders stay out of the tree):
`python3 -m build --wheel --no-isolation` (when the build module is there) and then
`pip install --no-build-isolation .` in a venv made with --system-site-packages, both
with Debian's setuptools and wheel; the second reuses the first's CMake build. The
installed package must be the venv's, carry its metadata (importlib.metadata.version),
its stubs and py.typed, load the library shipped beside the module, and answer.

Exits 77 (a skip for CTest) with the reason when setuptools, wheel, pip or venv is
missing.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

SKIP = 77
CHECK = r"""
import importlib.metadata, os, sys
import numpy as np
import quorix, quorix.dask
package = os.path.dirname(os.path.realpath(quorix.__file__))
assert package.startswith(os.path.realpath(sys.prefix)), package
assert importlib.metadata.version("quorix") == quorix.__version__, importlib.metadata.version("quorix")
for name in ("py.typed", "_quorix.pyi"):
    assert os.path.isfile(os.path.join(package, name)), name
libraries = {line.split()[-1] for line in open("/proc/self/maps") if "libquorix" in line}
assert libraries and all(os.path.dirname(os.path.realpath(p)) == package for p in libraries), libraries
tree = quorix.KdTree(np.arange(12, dtype=np.float32).reshape(4, 3))
assert tree.query([[0, 1, 2]], k=2)[1].tolist() == [[0, 1]]
print("installed", quorix.__version__, "in", package)
"""


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def run(command, **options):
    print("+", " ".join(str(c) for c in command), flush=True)
    subprocess.run(command, check=True, **options)


def main():
    source, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    for module, package in (("setuptools", "python3-setuptools"), ("wheel", "python3-wheel"),
                            ("pip", "python3-pip")):
        if subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode:
            skip(f"the package needs {module} to install (Debian: {package})")
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    venv = work / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], capture_output=True,
                          text=True)
    if made.returncode:
        skip(f"python3 -m venv failed (Debian: python3-venv): {made.stderr.strip()}")
    copy = work / "source"
    def ignored(folder, names):
        # The build trees at the top (build/, build-*), never python/build_backend.
        top = Path(folder) == source
        return [name for name in names if name in (".git", "__pycache__") or name.endswith(".egg-info") or
                (top and name.startswith("build"))]

    shutil.copytree(source, copy, ignore=ignored)
    environment = dict(os.environ, QUORIX_BUILD_JOBS=os.environ.get("QUORIX_BUILD_JOBS", "2"),
                       PYTHONDONTWRITEBYTECODE="1")
    environment.pop("PYTHONPATH", None)
    python = venv / "bin" / "python"
    if subprocess.run([sys.executable, "-c", "import build"], capture_output=True).returncode == 0:
        run([python, "-m", "build", "--wheel", "--no-isolation", "--outdir", work / "dist", "."], cwd=copy,
            env=environment)
        wheels = list((work / "dist").glob("quorix-*.whl"))
        assert len(wheels) == 1, wheels
    else:
        print("python3 -m build not checked (Debian: python3-build)")
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", "."], cwd=copy,
        env=environment)
    run([python, "-c", CHECK], cwd=work, env=environment)


if __name__ == "__main__":
    main()
