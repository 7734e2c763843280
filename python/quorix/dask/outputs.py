"""Where the rows go: back to the client as NumPy arrays, or left on the cluster.

    output="numpy"          the client gathers every tile's rows into two arrays
    output="dask"           Dask arrays whose chunks are held by the workers
    output="zarr://PATH"    a zarr group written by the workers themselves
    output="npy://FOLDER"   one .npy file per output chunk and array, written by the workers

Except for "numpy", the rows never pass through the client: each tile's rows stay on
the worker that answered them, each output chunk (``chunk_rows`` consecutive rows) is
assembled on a worker from the pieces of the tiles that hold its rows, and then kept
there (dask) or written (zarr, npy). The client holds only what plans the work: per
tile, its rows that need another round and the output chunks it touches. Zarr and npy
paths must be reachable at the same path from every worker (a shared file system).
"""
from __future__ import annotations

import functools
import operator
import os

import numpy as np

from .tasks import (assemble_knn, assemble_radius, radius_offsets, radius_runs_by_chunk, rows_by_chunk,
                    write_knn_zarr, write_npy, write_radius_zarr)

KINDS = ("numpy", "dask", "zarr://", "npy://")


def checked_output(output):
    """(kind, path) of an output argument; ValueError for anything else."""
    if not isinstance(output, str):
        raise ValueError(f'output must be "numpy", "dask", "zarr://PATH" or "npy://FOLDER", got {output!r}')
    for prefix in ("zarr://", "npy://"):
        if output.startswith(prefix):
            path = output[len(prefix):]
            if not path:
                raise ValueError(f"output {output!r} names no path")
            if prefix == "zarr://":
                try:
                    import zarr  # noqa: F401
                except ImportError:
                    raise ValueError('output "zarr://..." needs the zarr package (Debian: python3-zarr)') from None
            return prefix[:-3], os.path.abspath(path)
    if output in ("numpy", "dask"):
        if output == "dask" and not _dask_available():
            raise ValueError('output "dask" needs Dask')
        return output, None
    raise ValueError(f'output must be "numpy", "dask", "zarr://PATH" or "npy://FOLDER", got {output!r}')


def _dask_available():
    try:
        import dask.array  # noqa: F401
    except ImportError:
        return False
    return True


def chunk_bounds(point_count, rows_per_chunk):
    return [(c * rows_per_chunk, min(point_count, (c + 1) * rows_per_chunk))
            for c in range((point_count + rows_per_chunk - 1) // rows_per_chunk)]


def _assembled(runner, results, chunks_of, point_count, rows_per_chunk, cut, assemble, key):
    """Futures of each output chunk's rows, assembled on the workers."""
    splits = {t: runner.submit(cut, result, rows_per_chunk, key=f"{key}-cut-{t}") for t, result in results.items()}
    contributors = {}
    for t, chunks in chunks_of.items():
        for c in chunks:
            contributors.setdefault(int(c), []).append(t)
    assembled = []
    for c, (start, stop) in enumerate(chunk_bounds(point_count, rows_per_chunk)):
        pieces = [runner.submit(operator.getitem, splits[t], c, key=f"{key}-piece-{c}-{t}")
                  for t in contributors.get(c, [])]
        assembled.append(runner.submit(assemble, stop - start, pieces, key=f"{key}-chunk-{c}"))
    return assembled


def knn_output(kind, path, runner, results, chunks_of, point_count, k, rows_per_chunk):
    """The k-nearest rows in the form asked for, from the tiles' results on the workers."""
    if kind == "numpy":
        distances = np.full((point_count, k), np.inf, np.float32)
        indices = np.full((point_count, k), point_count, np.intp)
        for future in runner.as_completed(list(results.values())):
            rows, d, i = future.result()[:3]
            distances[rows], indices[rows] = d, i
            runner.release([future])
        return distances, indices

    def assemble(count, pieces):
        return assemble_knn(count, k, point_count, pieces)

    chunks = _assembled(runner, results, chunks_of, point_count, rows_per_chunk, rows_by_chunk, assemble, "knn")
    bounds = chunk_bounds(point_count, rows_per_chunk)
    if kind == "dask":
        import dask.array as da

        if not chunks:
            return da.zeros((0, k), dtype=np.float32), da.zeros((0, k), dtype=np.intp)
        parts = [(_lazy(f, operator.itemgetter(0), (stop - start, k), np.float32),
                  _lazy(f, operator.itemgetter(1), (stop - start, k), np.intp))
                 for f, (start, stop) in zip(chunks, bounds)]
        return da.concatenate([p[0] for p in parts]), da.concatenate([p[1] for p in parts])
    if kind == "zarr":
        import zarr

        group = zarr.open_group(path, mode="w")
        shape, chunk_shape = (point_count, k), (rows_per_chunk, k)
        group.create_dataset("distances", shape=shape, chunks=chunk_shape, dtype=np.float32, fill_value=np.inf)
        group.create_dataset("indices", shape=shape, chunks=chunk_shape, dtype=np.intp, fill_value=point_count)
        written = [runner.submit(write_knn_zarr, path, c, rows_per_chunk, f, key=f"knn-zarr-{c}")
                   for c, f in enumerate(chunks)]
        runner.gather(written)
        return group["distances"], group["indices"]
    os.makedirs(path, exist_ok=True)
    written = [runner.submit(_write_knn_npy, path, c, f, key=f"knn-npy-{c}") for c, f in enumerate(chunks)]
    runner.gather(written)
    return [os.path.join(path, f"distances-{c:06d}.npy") for c in range(len(chunks))], \
        [os.path.join(path, f"indices-{c:06d}.npy") for c in range(len(chunks))]


def _write_knn_npy(path, chunk, rows):
    return write_npy(path, chunk, ("distances", "indices"), rows)


def radius_output(kind, path, runner, results, chunks_of, point_count, rows_per_chunk):
    """The radius rows (offsets, indices) in the form asked for (not "numpy", which the
    radius driver merges itself)."""
    chunks = _assembled(runner, results, chunks_of, point_count, rows_per_chunk, radius_runs_by_chunk,
                        assemble_radius, "radius")
    totals = runner.gather([runner.submit(_run_total, f, key=f"radius-total-{c}") for c, f in enumerate(chunks)])
    firsts = np.concatenate([[0], np.cumsum(totals)]).astype(np.int64)
    bounds = chunk_bounds(point_count, rows_per_chunk)
    if kind == "dask":
        import dask.array as da

        offsets = [da.zeros(1, dtype=np.intp)]
        indices = []
        for c, (f, (start, stop)) in enumerate(zip(chunks, bounds)):
            offsets.append(_lazy(f, functools.partial(radius_offsets, int(firsts[c])), (stop - start,), np.intp))
            indices.append(_lazy(f, operator.itemgetter(1), (int(totals[c]),), np.intp))
        return da.concatenate(offsets), (da.concatenate(indices) if indices else da.zeros(0, dtype=np.intp))
    if kind == "zarr":
        import zarr

        group = zarr.open_group(path, mode="w")
        group.create_dataset("offsets", shape=(point_count + 1,), chunks=(rows_per_chunk,), dtype=np.intp,
                             fill_value=0)
        group.create_dataset("indices", shape=(int(firsts[-1]),), chunks=(max(1, rows_per_chunk * 8),),
                             dtype=np.intp)
        written = [runner.submit(write_radius_zarr, path, c, rows_per_chunk, int(firsts[c]), f,
                                 key=f"radius-zarr-{c}") for c, f in enumerate(chunks)]
        runner.gather(written)
        return group["offsets"], group["indices"]
    os.makedirs(path, exist_ok=True)
    written = [runner.submit(_write_radius_npy, path, c, int(firsts[c]), f, key=f"radius-npy-{c}")
               for c, f in enumerate(chunks)]
    runner.gather(written)
    return [os.path.join(path, f"offsets-{c:06d}.npy") for c in range(len(chunks))], \
        [os.path.join(path, f"indices-{c:06d}.npy") for c in range(len(chunks))]


def _run_total(rows):
    return int(np.sum(rows[0]))


def _write_radius_npy(path, chunk, first_index, rows):
    return write_npy(path, chunk, ("offsets", "indices"), (radius_offsets(first_index, rows), rows[1]))


def _lazy(future, take, shape, dtype):
    """A Dask array of take(rows) for one output chunk's rows: computed on the cluster
    from the future that holds them (the graph keeps the future, so the rows stay on
    their worker as long as the array lives); in this process, the array itself."""
    import dask
    import dask.array as da

    if not hasattr(future, "key"):  # run in this process: the rows are here already
        return da.from_array(take(future.result()), chunks=shape)
    return da.from_delayed(dask.delayed(take)(future), shape, dtype)
