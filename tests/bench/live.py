"""The real process under the standard load, and the heavier traffic that a ground station can add to it."""
import contextlib
import tempfile
import time
from pathlib import Path

import protocol
from harness import ACCEPTED, GroundStation, Simulator

ALT_HOLD, ARM_COMMAND, SET_MODE_COMMAND, ARMED_FLAG = 2, 400, 176, 128
AT_REST = {"x": 0, "y": 0, "z": 500, "r": 0, "buttons": 0}


class Vehicle:
    """Armed, in ALT_HOLD with EKF3, logging, with the default streams and a joystick at 25 Hz."""

    def __init__(self, simulator):
        self.pid = simulator.process.pid
        self.gcs = GroundStation(simulator.link_port)
        self.gcs.joystick = AT_REST
        self.gcs.wait_for_text("AHRS: EKF3 active")
        assert self.gcs.command(ARM_COMMAND, 1) == ACCEPTED
        assert self.gcs.command(SET_MODE_COMMAND, 1, ALT_HOLD) == ACCEPTED
        self.gcs.joystick = AT_REST | {"z": 100}
        self.gcs.wait_until("it is under water", lambda: simulator.truth()["depth"] > 1)
        self.gcs.joystick = AT_REST
        self.gcs.listen(2)

    def check_load(self):
        heartbeat = self.gcs.latest["HEARTBEAT"]
        assert heartbeat.base_mode & ARMED_FLAG and heartbeat.custom_mode == ALT_HOLD, self.gcs.texts[-8:]

    def cruise(self, duration_s):
        self.gcs.listen(duration_s)
        self.check_load()

    def download_parameters(self, duration_s):
        end = time.monotonic() + duration_s
        while time.monotonic() < end:
            self.gcs.request("PARAM_REQUEST_LIST", {}, "PARAM_VALUE")
            while time.monotonic() < end and any(m.name == "PARAM_VALUE" for m in self.gcs.listen(0.1)):
                pass
        self.check_load()

    def flood(self, duration_s):
        """As fast as they can be sent, which is more than the link takes: frames to ignore, and frames to answer."""
        frames = [("ATTITUDE", {"roll": 1, "yawspeed": 1}), ("HEARTBEAT", {"type": 6, "mavlink_version": 3}),
                  ("TIMESYNC", {"ts1": 1}), ("PARAM_REQUEST_READ", {"target_system": 1, "param_index": 7}),
                  ("MANUAL_CONTROL", {"target": 1} | AT_REST)]
        datagram = b"".join(protocol.encode(name, fields) for name, fields in frames) * 10
        end = time.monotonic() + duration_s
        while time.monotonic() < end:
            for _ in range(10):
                self.gcs.send_raw(datagram)
            self.gcs.poll()
        self.check_load()

    def disarm(self):
        assert self.gcs.command(ARM_COMMAND, 0) == ACCEPTED

    def download_log(self, duration_s):
        """An armed vehicle refuses this."""
        entry = self.gcs.request("LOG_REQUEST_LIST", {"end": 0xFFFF}, "LOG_ENTRY")
        end = time.monotonic() + duration_s
        while time.monotonic() < end:
            self.gcs.request("LOG_REQUEST_DATA", {"id": entry.id, "count": entry.size}, "LOG_DATA")
            while time.monotonic() < end and any(m.name == "LOG_DATA" for m in self.gcs.listen(0.1)):
                pass
            self.gcs.send("LOG_REQUEST_END")


@contextlib.contextmanager
def diving(program, **parameters):
    with tempfile.TemporaryDirectory() as folder:
        defaults = Path(folder, "defaults.parm")
        defaults.write_text("".join(f"{name} {value}\n" for name, value in parameters.items()))
        with Simulator(program, folder, "--defaults", defaults) as simulator:
            yield Vehicle(simulator)
