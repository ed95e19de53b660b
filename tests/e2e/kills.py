#!/usr/bin/env python3
"""Kills the process TIMES times in the second after it acknowledged a parameter or a mission. It must always start
again with each value and each mission whole, as it was before the kill or as it was sent since, and with every one
that it acknowledged a second before the kill.

Environment:
  KELVRIN_EMULATOR    a command that runs a kelvrin-sim built for another processor, such as
                      "qemu-arm -L /usr/arm-linux-gnueabihf"
  KELVRIN_TEST_PORTS  the ports to choose from, FIRST-LAST, when --ports does not say
The program's own variables, such as KELVRIN_SIM_SEED, reach it unchanged.
"""
import argparse
import collections
import random
import tempfile
import time

import protocol
from harness import PATIENCE_S, Simulator, script_arguments, upload_waypoints

SETTLED_S = 1
NAMES = [f"RC{channel}_{field}" for channel in range(12, 17) for field in ("MIN", "TRIM", "MAX", "DZ")]


class History:
    """What one stored thing may hold: the last value to have settled, or any that was acknowledged after it."""

    def __init__(self, value):
        self.writes = [(0, value)]

    def write(self, value, send):
        send()
        self.writes.append((time.monotonic(), value))

    def allowed(self, killed_at):
        settled = sum(at <= killed_at - SETTLED_S for at, _ in self.writes)
        return [value for _, value in self.writes[settled - 1 :]]

    def lost_since(self, found, killed_at):
        """How long before the kill the newest write was acknowledged, when the kill lost it."""
        at, newest = self.writes[-1]
        return killed_at - at if found != newest else None


def get_parameters(gcs, names):
    """All at once, asking again each second for those that have not come."""
    values = {}
    for _ in range(PATIENCE_S):
        for name in set(names) - set(values):
            gcs.send("PARAM_REQUEST_READ", param_id=name.encode(), param_index=-1)
        end = time.monotonic() + 1
        while time.monotonic() < end and len(values) < len(names):
            values |= {protocol.text_of(m.param_id): m.param_value for m in gcs.poll() if m.name == "PARAM_VALUE"}
        if set(names) <= set(values):
            return {name: values[name] for name in names}
    raise AssertionError(f"no PARAM_VALUE for {set(names) - set(values)}")


def download(gcs):
    """None stands for an item that it cannot give."""
    latitudes = []
    for seq in range(1, gcs.request("MISSION_REQUEST_LIST", {}, "MISSION_COUNT").count):
        gcs.latest.pop("MISSION_ITEM_INT", None)
        gcs.send("MISSION_REQUEST_INT", seq=seq)
        gcs.request("MISSION_REQUEST_LIST", {}, "MISSION_COUNT")
        latitudes.append(getattr(gcs.latest.get("MISSION_ITEM_INT"), "x", None))
    return latitudes


def write_one(gcs, stored, mission_chance):
    if random.random() < mission_chance:
        latitudes = [random.randrange(1, 10**8) for _ in range(random.randint(1, 40))]
        stored["mission"].write(latitudes, lambda: upload_waypoints(gcs, latitudes))
    else:
        name, value = random.choice(NAMES), random.randint(800, 2200)
        stored[name].write(value, lambda: gcs.set_parameter(name, value))


def write_at_random(gcs, stored):
    """A burst of parameter sets and mission uploads, so that the earlier ones settle and the last does not."""
    start, duration_s = time.monotonic(), random.uniform(0, 2)
    while time.monotonic() - start < duration_s:
        write_one(gcs, stored, 0.3)
        gcs.listen(random.uniform(0, 0.1))
    write_one(gcs, stored, 0.5)


def main(program, times):
    stored, killed_at = {}, 0
    # How each kill found the mission, and the longest time from an acknowledgement to a kill that lost it.
    outcomes, latest_lost_s = collections.Counter(), collections.defaultdict(float)
    # In memory, so that the second does not depend on who else is using the disk.
    with tempfile.TemporaryDirectory(dir="/dev/shm") as folder:
        for kills in range(times + 1):
            with Simulator(program, folder) as simulator:
                gcs = simulator.connect()
                found = get_parameters(gcs, NAMES) | {"mission": download(gcs)}
                for name, history in stored.items():
                    allowed = history.allowed(killed_at)
                    assert found[name] in allowed, f"after {kills} kills {name} is {found[name]}, not {allowed}"
                    kind = "mission" if name == "mission" else "parameter"
                    if (lost_s := history.lost_since(found[name], killed_at)) is not None:
                        latest_lost_s[kind] = max(latest_lost_s[kind], lost_s)
                    if kind == "mission":
                        outcomes["settled" if found[name] == allowed[0] else "newer"] += 1

                stored = {name: History(value) for name, value in found.items()}
                write_at_random(gcs, stored)
                # Within the second after the last acknowledgement, and most often soon after it, when the file is at
                # its most fragile.
                time.sleep(SETTLED_S * random.random() ** 2)
                killed_at = time.monotonic()
    print(f"{times} kills; the mission was found whole each time, as it had settled {outcomes['settled']} times and "
          f"as a newer upload {outcomes['newer']} times; the latest acknowledgement that a kill undid came "
          f"{latest_lost_s['mission']:.2f} s before it for a mission, {latest_lost_s['parameter']:.2f} s for a "
          "parameter")


def count(text):
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"a number of kills, such as 200, not {text!r}")
    return int(text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(prog="kills.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", metavar="KELVRIN_SIM", help="the program to kill, such as build/release/kelvrin-sim")
    parser.add_argument("times", metavar="TIMES", nargs="?", type=count, default=3,
                        help="how many kills: 3 unless given")
    given = script_arguments(parser)
    main(given.program, given.times)
