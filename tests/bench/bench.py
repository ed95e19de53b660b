"""Prints each figure beside its goal: bench.py BUILD_FOLDER [counts] [memory] [timing]. The status is 1 after a miss."""
import sys
from pathlib import Path

sys.path.append(str(Path(__file__).parents[1] / "e2e"))

import counts
import memory
import timing

GROUPS = {"counts": counts, "memory": memory, "timing": timing}


def main(build, *names):
    if not set(names) <= set(GROUPS):
        sys.exit(f"The groups of figures are: {', '.join(GROUPS)}")
    missed = False
    for name in names or GROUPS:
        for figure in GROUPS[name].measure(Path(build).resolve()):
            print(figure, flush=True)
            missed |= figure.missed
    return int(missed)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
