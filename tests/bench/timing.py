"""The main loop against the wall clock. These figures want real-time priority and an otherwise idle machine."""
import bisect
import collections
import os
import random
import re
import struct
import subprocess
import tempfile
import time

from figures import Figure, percentile_99
from harness import ending_with_this_process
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


def beside_cyclictest(activity, duration_s, rate_hz):
    """Gives the lateness of each of cyclictest's wake-ups, in microseconds: what the machine allows any program."""
    command = ["cyclictest", "--default-system", "--mlockall", "--verbose", f"--priority={MAIN_PRIORITY}",
               f"--interval={1_000_000 // rate_hz}", f"--loops={duration_s * rate_hz}"]
    with tempfile.TemporaryFile("w+") as report:
        with subprocess.Popen(command, stdout=report, stderr=report,
                              preexec_fn=ending_with_this_process()) as cyclictest:
            try:
                activity(duration_s)
            except BaseException:
                cyclictest.kill()  # or the way out would wait for all its loops
                raise
        report.seek(0)
        text = report.read()
    assert cyclictest.returncode == 0, f"cyclictest needs real-time priority: {text}"
    return [int(us) for us in re.findall(r"^ *0: *\d+: *(\d+)$", text, re.MULTILINE)]


def rate_figures(name, passes, reference_us, rate_hz):
    measured_hz = (len(passes) - 1) / (passes[-1].end_s - passes[0].end_s)
    error = Figure(f"Loop rate at {rate_hz} Hz, error {name}", abs(measured_hz / rate_hz - 1) * 100, 0.5, "%", 2)
    yield error
    if error.missed:
        lost = sum(us * rate_hz // 1_000_000 for us in reference_us)
        yield Figure("  periods that cyclictest lost meanwhile", lost / len(reference_us) * 100, unit="%", decimals=2)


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
    def observe(activity, duration_s):
        return passes_during(trace, beside_cyclictest, activity, duration_s, rate_hz)

    with diving(build / "bench-timed", SCHED_LOOP_RATE=rate_hz) as vehicle:
        passes, reference_us = observe(vehicle.cruise, LATENESS_S)
        lateness_us, best_us = percentile_99([record.lateness_us for record in passes]), percentile_99(reference_us)
        yield Figure(f"Lateness of a pass at {rate_hz} Hz, 99th percentile", lateness_us, 2 * best_us + 100, "µs")
        yield Figure("  that of cyclictest", best_us, unit="µs")
        yield from rate_figures("under the standard load", passes, reference_us, rate_hz)

        delays_ms = list(stick_delays_ms(*passes_during(trace, step_the_stick, vehicle)))
        yield from rate_figures("in a parameter download", *observe(vehicle.download_parameters, TRAFFIC_S), rate_hz)
        yield from rate_figures("in a flood", *observe(vehicle.flood, TRAFFIC_S), rate_hz)
        vehicle.disarm()
        yield from rate_figures("in a log download", *observe(vehicle.download_log, TRAFFIC_S), rate_hz)
        yield Figure(f"Joystick to PWM chip at {rate_hz} Hz, 99th percentile", percentile_99(delays_ms), 45, "ms", 1)


def measure(build):
    for rate_hz in (200, 400):
        with tempfile.NamedTemporaryFile(dir="/dev/shm", buffering=0) as trace:
            os.environ["KELVRIN_BENCH_TRACE"] = trace.name
            yield from measure_at(build, rate_hz, trace)
