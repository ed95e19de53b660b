#!/usr/bin/env python3
"""Prints each figure beside its goal, and ends with status 1 after a miss. tools/bench builds what it needs first."""
import argparse
import sys
from pathlib import Path

sys.path.append(str(Path(__file__).parents[1] / "e2e"))

import counts
import memory
import timing
from harness import script_arguments

GROUPS = {"counts": counts, "memory": memory, "timing": timing}


def main(build, *names):
    missed = False
    for name in names or GROUPS:
        for figure in GROUPS[name].measure(Path(build).resolve()):
            print(figure, flush=True)
            missed |= figure.missed
    return int(missed)


def arguments():
    parser = argparse.ArgumentParser(prog="bench.py", description=__doc__,
                                     epilog="counts does not depend on the machine's load; memory and timing need the "
                                            "rights to lock memory and to run at real-time priority, and timing wants "
                                            "an idle machine.")
    parser.add_argument("build", metavar="BUILD_FOLDER",
                        help="a release build with bench-counted, bench-timed and kelvrin-sim, such as build/release")
    parser.add_argument("groups", metavar="GROUP", nargs="*", default=[],
                        help=f"only these groups of figures: {', '.join(GROUPS)}; all of them without any")
    given = script_arguments(parser)
    if not set(given.groups) <= set(GROUPS):
        parser.error(f"the groups of figures are: {', '.join(GROUPS)}")
    return given


if __name__ == "__main__":
    given = arguments()
    sys.exit(main(given.build, *given.groups))
