#!/usr/bin/env python3
"""Kills the process in the middle of parameter and mission writes: kills.py KELVRIN_SIM [TIMES]

It must always start again, with every value that it acknowledged two seconds before the kill.
"""
import collections
import random
import sys
import tempfile
import time

from harness import ACCEPTED, GroundStation, Simulator

SETTLED_S = 2
NAMES = [f"RC{channel}_{field}" for channel in range(12, 17) for field in ("MIN", "TRIM", "MAX", "DZ")]


class History:
    """What one stored thing may hold: the last value to have settled, or any that was sent after it."""

    def __init__(self, value):
        self.writes = [(0, value)]

    def write(self, value, send):
        send()
        self.writes.append((time.monotonic(), value))

    def allowed(self, killed_at):
        settled = sum(at <= killed_at - SETTLED_S for at, _ in self.writes)
        return [value for _, value in self.writes[settled - 1 :]]

    def last_write(self):
        return self.writes[-1][0]


def upload(gcs, latitudes):
    gcs.request("MISSION_COUNT", {"count": len(latitudes) + 1}, "MISSION_REQUEST", lambda m: m.seq == 0)
    for seq, latitude in enumerate([0, *latitudes]):
        item = {"seq": seq, "command": 16, "frame": 3, "x": latitude}
        if seq < len(latitudes):
            gcs.request("MISSION_ITEM_INT", item, "MISSION_REQUEST", lambda m: m.seq == seq + 1)
        else:
            gcs.request("MISSION_ITEM_INT", item, "MISSION_ACK", lambda m: m.type == ACCEPTED)


def download(gcs):
    """None stands for an item that it cannot give."""
    latitudes = []
    for seq in range(1, gcs.request("MISSION_REQUEST_LIST", {}, "MISSION_COUNT").count):
        gcs.latest.pop("MISSION_ITEM_INT", None)
        gcs.send("MISSION_REQUEST_INT", seq=seq)
        gcs.request("MISSION_REQUEST_LIST", {}, "MISSION_COUNT")
        latitudes.append(getattr(gcs.latest.get("MISSION_ITEM_INT"), "x", None))
    return latitudes


def write_at_random(gcs, stored):
    """The mission is left alone after a while, so that some kills find it settled and some do not."""
    start = time.monotonic()
    duration_s, mission_until_s = random.uniform(0, 4), random.uniform(0, 2)
    while (elapsed_s := time.monotonic() - start) < duration_s:
        if elapsed_s < mission_until_s and random.random() < 0.3:
            latitudes = [random.randrange(1, 10**8) for _ in range(random.randint(1, 40))]
            stored["mission"].write(latitudes, lambda: upload(gcs, latitudes))
        else:
            name, value = random.choice(NAMES), random.randint(800, 2200)
            stored[name].write(value, lambda: gcs.set_parameter(name, value))
        gcs.listen(random.uniform(0, 0.1))


def main(program, times="3"):
    stored, killed_at = {}, 0
    # How each kill found the mission, and the longest time from an acknowledged upload to a kill that tore it.
    outcomes, latest_torn_s = collections.Counter(), None
    # In memory, so that the two seconds do not depend on who else is using the disk.
    with tempfile.TemporaryDirectory(dir="/dev/shm") as folder:
        for kills in range(int(times) + 1):
            with Simulator(program, folder) as simulator:
                gcs = GroundStation(simulator.link_port)
                gcs.wait_for_text("Morvane Ready")
                found = {name: gcs.get_parameter(name) for name in NAMES} | {"mission": download(gcs)}
                for name, history in stored.items():
                    allowed = history.allowed(killed_at)
                    # Items are stored as they arrive and written back a line at a time, so a mission uploaded
                    # within the two seconds may be found in part; one uploaded before them must be found whole.
                    torn = name == "mission" and len(allowed) > 1 and found[name] not in allowed
                    assert torn or found[name] in allowed, f"after {kills} kills {name} is {found[name]}, not {allowed}"
                    if name == "mission":
                        outcome = "torn" if torn else "settled" if found[name] == allowed[0] else "newer"
                        outcomes[outcome] += 1
                        if torn:
                            since_s = killed_at - history.last_write()
                            latest_torn_s = max(since_s, latest_torn_s or 0)

                stored = {name: History(value) for name, value in found.items()}
                write_at_random(gcs, stored)
                killed_at = time.monotonic()
    print(f"{times} kills; the mission was found as it settled {outcomes['settled']} times, as a newer upload "
          f"{outcomes['newer']} times, and torn {outcomes['torn']} times"
          + (f", at most {latest_torn_s:.2f} s after its upload" if latest_torn_s is not None else ""))


if __name__ == "__main__":
    main(*sys.argv[1:])
