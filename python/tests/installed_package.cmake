# Installs the build into a fresh prefix and imports the package from there: the
# module must load the prefix's own library (through its relative run path), not the
# build tree's, and the subpackage quorix.dask, the type stubs and the py.typed marker
# must be installed with it. The check runs in the prefix: `python -c` puts its working
# directory first on the path, and the test's own is the build tree's package directory.
# -D BUILD_DIR=... -D PREFIX=... -D PYTHON=... -D SITE=... -D LIBDIR=... [-D CONFIG=...]
file(REMOVE_RECURSE "${PREFIX}")
set(config_args)
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" ${config_args}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
set(check [=[
import os, sys
import numpy as np
import quorix
prefix = os.path.realpath(sys.argv[1])
assert os.path.realpath(quorix.__file__).startswith(prefix), quorix.__file__
libraries = {line.split()[-1] for line in open("/proc/self/maps") if "libquorix" in line}
assert libraries and all(os.path.realpath(p).startswith(os.path.join(prefix, sys.argv[2])) for p in libraries), libraries
tree = quorix.KdTree(np.arange(12, dtype=np.float32).reshape(4, 3))
d, i = tree.query([[0, 1, 2]], k=2)
assert i.tolist() == [[0, 1]], i
import quorix.dask
assert os.path.realpath(quorix.dask.__file__).startswith(prefix), quorix.dask.__file__
assert quorix.dask.tile_grid is quorix.dask.TileGrid
package = os.path.dirname(quorix.__file__)
for name in ("py.typed", "_quorix.pyi"):
    assert os.path.isfile(os.path.join(package, name)), name
print("installed package ok:", quorix.__file__)
]=])
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${PREFIX}/${SITE}" PYTHONDONTWRITEBYTECODE=1
                        "${PYTHON}" -c "${check}" "${PREFIX}" "${LIBDIR}"
                WORKING_DIRECTORY "${PREFIX}" COMMAND_ERROR_IS_FATAL ANY)
