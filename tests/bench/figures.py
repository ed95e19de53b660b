"""A measured figure beside its goal."""
import math
from typing import NamedTuple, Optional


class Figure(NamedTuple):
    name: str
    measured: float
    limit: Optional[float] = None  # the most that meets the goal; None for a figure that only informs
    unit: str = ""
    decimals: int = 0

    @property
    def missed(self):
        return self.limit is not None and self.measured > self.limit

    def _show(self, number):
        return f"{number:,.{self.decimals}f} {self.unit}".strip()

    def __str__(self):
        line = f"{self.name:<62}{self._show(self.measured):>12}"
        if self.limit is None:
            return line
        return f"{line}   {'at most ' + self._show(self.limit):<20}{'MISSED' if self.missed else 'met'}"


def percentile_99(values):
    return sorted(values)[math.ceil(0.99 * len(values)) - 1]
