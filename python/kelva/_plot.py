"""Drawing a downsampled series with matplotlib."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np


def plot_series(stamps: Any, values: Any, bound: float, label: str,
                ax: Optional[Any] = None) -> Any:
    if ax is None:
        import matplotlib.pyplot as plt

        _, ax = plt.subplots(figsize=(10, 4))
    times = np.asarray(stamps).view("datetime64[ns]")
    ax.plot(times, values, lw=1.0, label=label)
    if bound > 0:
        ax.fill_between(times, values - bound, values + bound, alpha=0.3, lw=0,
                        label=f"± {bound:.3g} (error bound)")
        ax.legend(loc="best")
    ax.set_ylabel(label)
    return ax
