"""Instructions and allocations, counted on the virtual clock. They do not depend on the machine's load."""
import collections
import concurrent.futures
import re
import statistics
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from figures import Figure

DIVE_S = 20  # twice the period of the slowest task
ALLOCATION_DIVE_S = 600
PREDICTION = "NavEKF3_core::CovariancePrediction("
FUSION = "NavEKF3_core::fuse("
MAGNETOMETER_FUSION = "ekf::Lane::FuseMagnetometer("
ALWAYS_LEARN_THE_FIELD = ("EK3_MAG_CAL", "4")


@dataclass
class Dump:
    """One of callgrind's dumps. `calls` and `inclusive` are by the name of the function called."""

    instructions: int = 0
    calls: collections.Counter = field(default_factory=collections.Counter)
    inclusive: collections.Counter = field(default_factory=collections.Counter)


def read_dumps(path, functions):
    """The dumps of a combined file that counted anything, with the calls of the functions that start so."""
    dump, names, callee = Dump(), {}, None
    with open(path) as lines:
        for line in lines:
            if line.startswith(("fn=", "cfn=")):
                number, _, name = line.partition("=")[2].strip().partition(" ")
                if name:
                    names[number] = next((f for f in functions if name.startswith(f)), None)
                callee = names[number]
            elif callee and line.startswith("calls="):
                dump.calls[callee] += int(line[len("calls=") :].split()[0])
                dump.inclusive[callee] += int(next(lines).split()[1])
            elif line.startswith("totals:"):
                dump.instructions = int(line.split()[1])
                if dump.instructions:
                    yield dump
                dump = Dump()


def run(command):
    """The counts that the program printed."""
    output = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    return [int(count) for count in re.findall(r"^count: (\d+)$", output, re.MULTILINE)]


def under_callgrind(build, measurement, settings=(), functions=(), keep_as=None):
    """The dumps, and the counts that the program printed."""
    with tempfile.TemporaryDirectory(dir=build) as folder:
        path = Path(folder, "dumps")
        counts = run(["valgrind", "-q", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
                      "--combine-dumps=yes", f"--callgrind-out-file={path}",
                      build / "bench-counted", measurement, str(DIVE_S), *settings])
        dumps = list(read_dumps(path, functions))
        if keep_as:
            path.replace(keep_as)
    return dumps, counts


def passes(build):
    costs = [dump.instructions for dump in under_callgrind(build, "passes")[0]]
    return [Figure("Instructions in a main-loop pass, mean", statistics.mean(costs), 100_000),
            Figure("Instructions in a main-loop pass, worst", max(costs), 500_000)]


def threads(build):
    (dump,), _ = under_callgrind(build, "threads", keep_as=build / "callgrind.out")
    return [Figure("Instructions of all threads in a second", dump.instructions / DIVE_S, 30_000_000)]


def allocations(build):
    (count,) = run([build / "bench-counted", "allocations", str(ALLOCATION_DIVE_S)])
    return [Figure(f"Heap allocations on the main thread in {ALLOCATION_DIVE_S} s", count, 0)]


def parser(build):
    dumps, lengths = under_callgrind(build, "parser")
    return [Figure(f"MAVLink parsing, instructions a byte of {stream}", dump.instructions / length, 22, decimals=1)
            for stream, dump, length in zip(("telemetry", "joystick frames"), dumps, lengths, strict=True)]


def filter_steps(build):
    """With the magnetic states learned too, the filter is at its largest, and fuses its longest observations."""
    dumps, _ = under_callgrind(build, "passes", ALWAYS_LEARN_THE_FIELD, (PREDICTION, FUSION, MAGNETOMETER_FUSION))

    def worst(function):
        costs = [dump.inclusive[function] / dump.calls[function] for dump in dumps if dump.calls[function]]
        assert costs, f"{function}) was never called: has it been renamed or inlined?"
        return max(costs)

    return [Figure("Instructions in a covariance prediction, worst", worst(PREDICTION), 25_000),
            Figure("Instructions in a scalar fusion, worst", worst(FUSION), 6_000),
            Figure("  a magnetometer axis, with its Jacobian and its gate", worst(MAGNETOMETER_FUSION) / 3, 6_000)]


def measure(build):
    with concurrent.futures.ThreadPoolExecutor() as pool:
        for job in [pool.submit(count, build) for count in (passes, threads, allocations, parser, filter_steps)]:
            yield from job.result()
