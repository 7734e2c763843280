"""The tile grid: space cut along each axis at sorted borders, placed at a sample's
quantiles or given by the caller."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

if TYPE_CHECKING:  # names for annotations only, which are not evaluated at run time
    import numpy.typing as npt


class TileGrid:
    """A grid of tiles: along each axis, cells split at sorted interior borders.

    Along axis a, cell 0 is (-inf, borders[a][0]), cell i is [borders[a][i-1],
    borders[a][i]) and the last cell reaches +inf, so the grid covers all space and a
    point on a border belongs to the cell above it. ``tile_grid`` is its older name.
    """

    def __init__(self, borders: Sequence[npt.ArrayLike]) -> None:
        self.borders = [np.unique(np.asarray(b, dtype=np.float64)) for b in borders]
        self.shape = tuple(len(b) + 1 for b in self.borders)
        self.dimension = len(self.borders)
        self.size = int(np.prod(self.shape))

    def cells(self, points: np.ndarray) -> npt.NDArray[np.intp]:
        """(m, d) cell coordinates of each point."""
        return np.stack([np.searchsorted(b, points[:, a], side="right") for a, b in enumerate(self.borders)], axis=1)

    def flat(self, cells: npt.ArrayLike) -> Any:
        return np.ravel_multi_index(tuple(np.asarray(cells).T), self.shape)

    def cell_of(self, tile: int) -> tuple[np.intp, ...]:
        return np.unravel_index(tile, self.shape)

    def box(self, cells_lo: Sequence[int], cells_hi: Sequence[int] | None = None
            ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Lower and upper corners of the block of cells from cells_lo to cells_hi (inclusive)."""
        cells_hi = cells_lo if cells_hi is None else cells_hi
        lo = np.array([-np.inf if c == 0 else b[c - 1] for b, c in zip(self.borders, cells_lo)])
        hi = np.array([np.inf if c == len(b) else b[c] for b, c in zip(self.borders, cells_hi)])
        return lo, hi

    def block(self, lo: np.ndarray, hi: np.ndarray) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
        """First and last cells, per axis, of the cells that meet the closed box [lo, hi]."""
        first = np.array([np.searchsorted(b, lo[a], side="right") for a, b in enumerate(self.borders)])
        last = np.array([np.searchsorted(b, hi[a], side="right") for a, b in enumerate(self.borders)])
        return first, last

    def tiles_in_block(self, first: Sequence[int], last: Sequence[int]) -> npt.NDArray[np.intp]:
        ranges = [np.arange(f, l + 1) for f, l in zip(first, last)]
        mesh = np.meshgrid(*ranges, indexing="ij")
        return np.ravel_multi_index(tuple(m.ravel() for m in mesh), self.shape)

    @staticmethod
    def from_sample(sample: np.ndarray, lower: np.ndarray, upper: np.ndarray, tile_count: int) -> TileGrid:
        """Borders at the sample's quantiles, with cells about as long along every axis
        that is not thin (a scan of a terrain gets no borders across its height)."""
        dimension = sample.shape[1]
        extent = np.asarray(upper, dtype=np.float64) - np.asarray(lower, dtype=np.float64)
        counts = np.ones(dimension, dtype=np.int64)
        active = extent > 0
        while tile_count > 1 and active.any():
            side = (np.prod(extent[active]) / tile_count) ** (1.0 / active.sum())
            thin = active & (extent < side)
            if not thin.any():
                counts[active] = np.maximum(1, np.round(extent[active] / side)).astype(np.int64)
                break
            active &= ~thin
        borders = []
        for a in range(dimension):
            if counts[a] < 2 or len(sample) == 0:
                borders.append(np.empty(0))
                continue
            quantiles = np.quantile(sample[:, a], np.arange(1, counts[a]) / counts[a], method="lower")
            borders.append(quantiles[quantiles > lower[a]])
        return TileGrid(borders)
