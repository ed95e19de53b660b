#!/usr/bin/env python3
"""Ground stations across restarts of the vehicle, and across more than one link: stations.py KELVRIN_SIM [CASE]"""
import time

import protocol
from harness import ACCEPTED, GroundStation, Simulator, run_cases

VEHICLE = (1, 1)
MISSION, FENCE = 0, 1
LAT, LNG = 475_000_000, 85_000_000
PLANS = {
    MISSION: [{"command": 16}, *({"command": 16, "frame": 3, "x": LAT + north, "y": LNG} for north in (100, 200))],
    FENCE: [{"command": 5001, "param1": 3, "x": LAT + north, "y": LNG + east}
            for north, east in [(-9000, -9000), (-9000, 9000), (9000, 0)]],
}
EPOCH_S = 1420070400  # 2015-01-01, from which signing timestamps count
TICKS_PER_S = 100_000


def true_timestamp():
    return int((time.time() - EPOCH_S) * TICKS_PER_S)


class TrueClockStation(GroundStation):
    """Signs every frame with the time of day, as a station does whose clock is right."""

    def send(self, name, **fields):
        if self.signing_key:
            self.signing_time = max(self.signing_time, true_timestamp() - 1)
        return super().send(name, **fields)


def own_timestamps(key, messages):
    own = [message for message in messages if message.source == VEHICLE]
    assert own and all(message.signed for message in own), "the vehicle sent a frame unsigned on a keyed link"
    for message in own:
        assert message.raw[-6:] == protocol.signature(key, message.raw[:-6]), message
    return [int.from_bytes(message.raw[-12:-6], "little") for message in own]


def answered_after_first_heartbeat_s(gcs):
    """Asks for a parameter, signed, every 50 ms from the vehicle's first heartbeat on, and gives the time from that
    heartbeat to the answer."""
    gcs.wait_until("the vehicle's first heartbeat", lambda: "HEARTBEAT" in gcs.latest)
    first, deadline = time.monotonic(), time.monotonic() + 30
    while time.monotonic() < deadline:
        gcs.send("PARAM_REQUEST_READ", param_id=b"SYSID_THISMAV", param_index=-1)
        end = time.monotonic() + 0.05
        while time.monotonic() < end:
            if any(message.name == "PARAM_VALUE" for message in gcs.poll()):
                return time.monotonic() - first
    raise AssertionError("a signed request was never answered")


def keyed_restarts(program, folder):
    """A station that signs with its true clock is heard at once after every restart, however soon after keying or
    after the one before it comes, and killed or stopped; the vehicle's own signatures never go back."""
    key = bytes(range(1, 33))
    with Simulator(program, folder) as sim:
        gcs = TrueClockStation(sim.link_port)
        gcs.wait_for_text("Morvane Ready")
        gcs.send("SETUP_SIGNING", target_system=0, secret_key=key, initial_timestamp=true_timestamp())
        gcs.signing_key = key
        assert answered_after_first_heartbeat_s(gcs) < 5
        gcs.received.clear()
        gcs.listen(0.5)
        runs = [own_timestamps(key, gcs.received)]

    # How long each run lasts before it ends: at once after keying and after starting, across the first saves of a
    # run, and past a save period.
    for uptime_s, stop in [(0.2, "kill"), (0.5, "kill"), (3, "terminate"), (9, "kill"), (36, "kill"), (1, "kill"),
                           (0.2, "kill")]:
        with Simulator(program, folder) as sim:
            gcs = TrueClockStation(sim.link_port)
            gcs.signing_key = key
            delay_s = answered_after_first_heartbeat_s(gcs)
            assert delay_s < 1.5, f"a station with a true clock was first heard {delay_s:.1f} s after the vehicle"
            gcs.listen(uptime_s)
            if stop == "terminate":
                assert sim.terminate() == 0
            stamps = own_timestamps(key, gcs.received)
            assert stamps == sorted(set(stamps)), "a timestamp repeated or went back"
            assert stamps[0] > runs[-1][-1], "the vehicle signed again with a timestamp of the run before"
            runs.append(stamps)

    # Its clock went on with the time of day, no further ahead of it than a restart's lead.
    lead_s = (runs[-1][-1] - true_timestamp()) / TICKS_PER_S
    assert lead_s < 40, f"the vehicle signs {lead_s:.0f} s ahead of the time of day"


def acceptance_names_the_plan(program, folder):
    """A station that lost the acceptance of its upload, and sends the final item again, is told the plan's id again:
    the id that the vehicle counts its list by."""
    with Simulator(program, folder) as sim:
        gcs = sim.connect()
        for kind, items in PLANS.items():
            def acks():
                return [m for m in gcs.received if m.name == "MISSION_ACK" and m.mission_type == kind]

            gcs.received.clear()
            gcs.request("MISSION_COUNT", {"count": len(items), "mission_type": kind}, "MISSION_REQUEST")
            for seq, item in enumerate(items):
                gcs.wait_until(f"it asks for item {seq}", lambda: any(
                    m.name == "MISSION_REQUEST" and (m.seq, m.mission_type) == (seq, kind) for m in gcs.received))
                gcs.send("MISSION_ITEM_INT", seq=seq, mission_type=kind, **item)
            gcs.wait_until("it accepts the plan", lambda: len(acks()) == 1)
            for repeat in range(2, 4):
                gcs.send("MISSION_ITEM_INT", seq=len(items) - 1, mission_type=kind, **items[-1])
                gcs.wait_until("it answers the final item again", lambda: len(acks()) == repeat)
            counted = gcs.request("MISSION_REQUEST_LIST", {"mission_type": kind}, "MISSION_COUNT",
                                  lambda m: m.mission_type == kind)
            gcs.send("MISSION_ACK", mission_type=kind)
            assert counted.opaque_id != 0, counted
            assert [(ack.type, ack.opaque_id) for ack in acks()] == [(ACCEPTED, counted.opaque_id)] * 3, acks()


if __name__ == "__main__":
    run_cases(keyed_restarts, acceptance_names_the_plan)
