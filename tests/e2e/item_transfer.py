#!/usr/bin/env python3
"""A mission and a fence, uploaded over a bad link, kept through uploads that fail, and read back after a restart:
item_transfer.py KELVRIN_SIM"""
import sys
import tempfile

from harness import ACCEPTED, GroundStation, Simulator

MISSION, FENCE = 0, 1
ERROR, UNSUPPORTED_FRAME, UNSUPPORTED, INVALID_SEQUENCE, CANCELLED = 1, 2, 3, 13, 15
LAT, LNG = 475_000_000, 85_000_000

LISTS = {
    MISSION: [
        {"command": 16},  # home, which the vehicle keeps for itself
        {"command": 16, "frame": 3, "param1": 4, "x": LAT + 1, "y": LNG - 1, "z": -2.5},
        {"command": 183, "param1": 12, "param2": 1700},
        {"command": 18, "frame": 10, "param1": 2, "param3": -15, "x": -LAT, "y": -LNG, "z": 3},
        {"command": 177, "param1": 1, "param2": -1},
    ],
    FENCE: [
        {"command": 5000, "x": LAT, "y": LNG},
        *({"command": 5001, "param1": 3, "x": LAT + north, "y": LNG + east}
          for north, east in [(-9000, -9000), (-9000, 9000), (9000, 0)]),
        {"command": 5004, "param1": 7.5, "x": LAT + 2000, "y": LNG},
    ],
}

# An item that each list turns down.
REFUSED = {MISSION: ({"command": 177, "param1": 0}, ERROR), FENCE: ({"command": 5000, "frame": 1}, UNSUPPORTED_FRAME)}


def upload(gcs, kind, items):
    """Item 1 is lost once, item 2 arrives twice, and the acceptance of the whole is lost once."""
    gcs.received.clear()
    gcs.request("MISSION_COUNT", {"count": len(items), "mission_type": kind}, "MISSION_REQUEST")

    def heard(name):
        return [message for message in gcs.received if message.name == name and message.mission_type == kind]

    for seq, item in enumerate(items):
        times = 2 if seq == 1 else 1
        gcs.wait_until(f"it asks for item {seq}", lambda: [m.seq for m in heard("MISSION_REQUEST")].count(seq) >= times)
        for _ in range(2 if seq == 2 else 1):
            gcs.send("MISSION_ITEM_INT", seq=seq, mission_type=kind, **item)
    gcs.wait_until("it has answered twice", lambda: len(heard("MISSION_ACK")) == 2)
    assert [ack.type for ack in heard("MISSION_ACK")] == [INVALID_SEQUENCE, ACCEPTED]

    # A station that has not heard the acceptance sends the final item again.
    gcs.send("MISSION_ITEM_INT", seq=len(items) - 1, mission_type=kind, **items[-1])
    gcs.wait_until("it has answered the final item again", lambda: len(heard("MISSION_ACK")) == 3)
    assert heard("MISSION_ACK")[-1].type == ACCEPTED, heard("MISSION_ACK")[-1]


def fail_uploads(gcs, kind, items):
    """One upload breaks off after its first item, and another is refused at its third."""
    refused, refusal = REFUSED[kind]
    other = [item | {"x": item.get("x", 0) + 100} for item in items]
    for sent, answer in ([other[0]], CANCELLED), ([*other[:2], refused], refusal):
        gcs.received.clear()
        gcs.request("MISSION_COUNT", {"count": len(items), "mission_type": kind}, "MISSION_REQUEST")
        for seq, item in enumerate(sent):
            gcs.wait_until(f"it asks for item {seq}", lambda: any(
                m.name == "MISSION_REQUEST" and (m.seq, m.mission_type) == (seq, kind) for m in gcs.received))
            gcs.send("MISSION_ITEM_INT", seq=seq, mission_type=kind, **item)
        gcs.wait_until(f"it answers {answer}", lambda: any(
            m.name == "MISSION_ACK" and (m.type, m.mission_type) == (answer, kind) for m in gcs.received))


def check_download(gcs, kind, items):
    assert gcs.request("MISSION_REQUEST_LIST", {"mission_type": kind}, "MISSION_COUNT").count == len(items)
    for seq, item in enumerate(items):
        answer = gcs.request("MISSION_REQUEST_INT", {"seq": seq, "mission_type": kind}, "MISSION_ITEM_INT",
                             lambda m: (m.seq, m.mission_type) == (seq, kind))
        assert {name: getattr(answer, name) for name in item} == item, answer


def main(program):
    with tempfile.TemporaryDirectory() as folder:
        with Simulator(program, folder) as simulator:
            gcs = GroundStation(simulator.link_port)
            gcs.wait_for_text("Morvane Ready")
            for kind, items in LISTS.items():
                upload(gcs, kind, items)
                fail_uploads(gcs, kind, items)
                check_download(gcs, kind, items)
            assert simulator.terminate() == 0

        with Simulator(program, folder) as simulator:
            gcs = GroundStation(simulator.link_port, version=1)
            gcs.wait_for_text("Morvane Ready")
            assert gcs.request("MISSION_REQUEST_LIST", {"mission_type": FENCE}, "MISSION_ACK").type == UNSUPPORTED
            gcs.wait_for_text("Need mavlink2 for item transfer")

            gcs.version = 2
            for kind, items in LISTS.items():
                check_download(gcs, kind, items)


if __name__ == "__main__":
    main(*sys.argv[1:])
