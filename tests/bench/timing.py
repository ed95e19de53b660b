"""The main loop against the wall clock. These figures want real-time priority and an otherwise idle machine."""
import bisect
import collections
import os
import random
import struct
import subprocess
import tempfile
import time

from figures import Figure, percentile_99
from live import AT_REST, diving

MAIN_PRIORITY = 12
LATENESS_S = 30
TRAFFIC_S = 10
STICK_STEPS = 300
JOYSTICK_PERIOD_S = 0.04
VISIBLE_CHANGE_US = 20  # more than the heading controller moves the thruster between two passes

Pass = collections.namedtuple("Pass", "end_s lateness_us pulse_us")


def passes_during(trace, activity, *arguments):
    trace.seek(0, os.SEEK_END)
    result = activity(*arguments)
    return [Pass(*fields) for fields in struct.iter_unpack("dif", trace.read())], result


def rate_error(name, passes, rate_hz):
    measured_hz = (len(passes) - 1) / (passes[-1].end_s - passes[0].end_s)
    return Figure(f"Loop rate at {rate_hz} Hz, error {name}", abs(measured_hz / rate_hz - 1) * 100, 0.5, "%", 2)


def cruise_beside_cyclictest(vehicle, rate_hz):
    """Gives the lateness of each of cyclictest's wake-ups, in microseconds."""
    command = ["cyclictest", "--default-system", "--mlockall", "--verbose", f"--priority={MAIN_PRIORITY}",
               f"--interval={1_000_000 // rate_hz}", f"--loops={LATENESS_S * rate_hz}"]
    with tempfile.TemporaryFile("w+") as report:
        with subprocess.Popen(command, stdout=report) as cyclictest:
            vehicle.cruise(LATENESS_S)
        assert cyclictest.returncode == 0, "cyclictest failed: it needs real-time priority"
        report.seek(0)
        rows = [line.split(":") for line in report]
    return [int(row[2]) for row in rows if len(row) == 3 and row[0].strip() == "0"]


def step_the_stick(vehicle):
    """Reverses the forward stick at every third frame, and gives the times. They drift against the vehicle's tasks."""
    gcs, steps_s, drift = vehicle.gcs, [], random.Random(1)
    gcs.joystick = None
    for step in range(STICK_STEPS + 1):
        steps_s.append(time.monotonic())
        for _ in range(3):
            gcs.send("MANUAL_CONTROL", target=1, **AT_REST | {"x": 600 if step % 2 else -600})
            gcs.listen(JOYSTICK_PERIOD_S - 0.005)
            time.sleep(drift.uniform(0, 0.005))
    gcs.joystick = AT_REST
    vehicle.check_load()
    return steps_s[1:]


def stick_delays_ms(passes, steps_s):
    ends_s = [record.end_s for record in passes]
    for sent_s in steps_s:
        first = bisect.bisect(ends_s, sent_s)
        before_us = passes[first - 1].pulse_us
        moved = next(record for record in passes[first:] if abs(record.pulse_us - before_us) > VISIBLE_CHANGE_US)
        yield (moved.end_s - sent_s) * 1000


def measure_at(build, rate_hz, trace):
    with diving(build / "bench-timed", SCHED_LOOP_RATE=rate_hz) as vehicle:
        passes, reference_us = passes_during(trace, cruise_beside_cyclictest, vehicle, rate_hz)
        yield Figure(f"Lateness of a pass at {rate_hz} Hz, 99th percentile",
                     percentile_99([record.lateness_us for record in passes]), 2 * percentile_99(reference_us) + 100, "µs")
        yield Figure("  that of cyclictest", percentile_99(reference_us), unit="µs")
        yield rate_error("under the standard load", passes, rate_hz)

        delays_ms = list(stick_delays_ms(*passes_during(trace, step_the_stick, vehicle)))
        for name, traffic in (("in a parameter download", vehicle.download_parameters), ("in a flood", vehicle.flood)):
            yield rate_error(name, passes_during(trace, traffic, TRAFFIC_S)[0], rate_hz)
        vehicle.disarm()
        yield rate_error("in a log download", passes_during(trace, vehicle.download_log, TRAFFIC_S)[0], rate_hz)
        yield Figure(f"Joystick to PWM chip at {rate_hz} Hz, 99th percentile", percentile_99(delays_ms), 45, "ms", 1)


def measure(build):
    for rate_hz in (200, 400):
        with tempfile.NamedTemporaryFile(dir="/dev/shm", buffering=0) as trace:
            os.environ["KELVRIN_BENCH_TRACE"] = trace.name
            yield from measure_at(build, rate_hz, trace)
