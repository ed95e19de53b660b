#!/usr/bin/env python3
"""A whole dive with the real process, from the pilot's seat, told as it goes: it arms, tries every stick, holds 3 m,
springs a leak, loses the joystick and reads the log, and then starts the program again.

Environment:
  KELVRIN_EMULATOR    a command that runs a kelvrin-sim built for another processor, such as
                      "qemu-arm -L /usr/arm-linux-gnueabihf"
  KELVRIN_TEST_PORTS  the ports to choose from, FIRST-LAST, when --ports does not say
The program's own variables, such as KELVRIN_SIM_SEED, reach it unchanged.
"""
import argparse
import tempfile
from pathlib import Path

import flight_log
from harness import ACCEPTED, GroundStation, Simulator, script_arguments

ALT_HOLD, SURFACE, MANUAL = 2, 9, 19
MODE_NAMES = {ALT_HOLD: "ALT_HOLD", SURFACE: "SURFACE", MANUAL: "MANUAL"}
ARM_COMMAND, ARMED_FLAG, PILOT_INPUT_FAILSAFE = 400, 128, 29
DEPTH_HOLD_BUTTON, TILT_UP_BUTTON, BRIGHTER_BUTTON = 1 << 2, 1 << 9, 1 << 14
AT_REST = {"x": 0, "y": 0, "z": 500, "r": 0, "buttons": 0}
PULSE_RESOLUTION_US = 2


def near(pulses, expected):
    return all(abs(pulse - wanted) <= PULSE_RESOLUTION_US for pulse, wanted in zip(pulses, expected))


def turn_between(from_deg, to_deg):
    return (to_deg - from_deg + 180) % 360 - 180


class Dive:
    def __init__(self, simulator):
        self.sim = simulator
        self.gcs = GroundStation(simulator.link_port, on_text=lambda text: print(f"{'':28}vehicle: {text}"))

    def mode(self):
        return self.gcs.latest["HEARTBEAT"].custom_mode

    def armed(self):
        return bool(self.gcs.latest["HEARTBEAT"].base_mode & ARMED_FLAG)

    def say(self, text):
        truth = self.sim.truth()
        print(f"{truth['t']:6.1f} s {MODE_NAMES[self.mode()]:9} {truth['depth']:5.2f} m  {text}", flush=True)

    def hold(self, until, condition, **controls):
        """Holds sticks and buttons until the hull's true state meets the condition."""
        self.gcs.joystick = AT_REST | controls
        self.gcs.wait_until(until, lambda: condition(self.sim.truth()))
        self.gcs.joystick = AT_REST
        self.say(until)

    def connect(self):
        self.gcs.wait_for_text("Morvane Ready")
        self.gcs.wait_for_text("AHRS: EKF3 active")
        parameters = self.gcs.download_parameters()
        assert parameters["FS_LEAK_ENABLE"] == 1 and parameters["SCHED_LOOP_RATE"] == 200
        self.say(f"downloaded {len(parameters)} parameters")

    def arm(self):
        self.gcs.joystick = AT_REST
        self.gcs.listen(0.2)
        assert self.gcs.command(ARM_COMMAND, 1) == ACCEPTED
        self.gcs.wait_until("it is armed", self.armed)
        self.say("armed")

    def try_the_sticks(self):
        half_ahead = [1300, 1300, 1700, 1700, 1500, 1500]
        self.hold("the thrusters push ahead", lambda _: near(self.sim.pulses(1, 6), half_ahead), x=1000)
        self.hold("it moves forward", lambda now: now["v_north"] > 0.3, x=1000)
        self.hold("it moves right", lambda now: now["v_east"] > 0.2, y=1000)
        heading = self.sim.truth()["yaw"]
        self.hold("it turns right", lambda now: 5 < turn_between(heading, now["yaw"]) < 120, r=500)
        self.hold("it goes down", lambda now: now["depth"] > 1.5, z=0)
        self.hold("it goes up", lambda now: now["v_down"] < -0.25, z=1000)

    def hold_depth(self):
        self.sim.set("buoyancy", 4)
        self.hold("it is at 3 m", lambda now: now["depth"] >= 3, z=0)
        self.hold("it has stopped sinking", lambda now: now["v_down"] < 0.05)
        self.hold("it holds depth", lambda _: self.mode() == ALT_HOLD, buttons=DEPTH_HOLD_BUTTON)

        # A host that stalls the loop makes the controller start afresh where the hull then is, so the depth is judged
        # from the last time that it strayed.
        start = since = self.sim.truth()

        def settled(now):
            nonlocal since
            if abs(now["depth"] - since["depth"]) > 0.1 or abs(turn_between(start["yaw"], now["yaw"])) > 3:
                since = now
            return now["t"] - since["t"] > 5

        self.hold("depth and heading have stayed within 10 cm and 3 degrees for 5 s", settled)
        assert abs(since["depth"] - start["depth"]) < 0.5, f"it drifted from {start} to {since}"

    def work_lights_and_camera(self):
        before = self.sim.truth()
        self.hold("the lights brighten", lambda now: now["pwm13"] > before["pwm13"] + 90, buttons=BRIGHTER_BUTTON)
        self.hold("the camera tilts up", lambda now: now["pwm16"] < before["pwm16"] - 100, buttons=TILT_UP_BUTTON)
        self.sim.set("battery_volts", 14.8)
        self.hold("the battery reads 14.8 V", lambda _: abs(self.gcs.latest["SYS_STATUS"].voltage_battery - 14800) < 150)

    def spring_a_leak(self):
        self.gcs.set_parameter("FS_LEAK_ENABLE", 2)
        self.sim.set("leak", 1)
        self.hold("a leak sends it up", lambda _: self.mode() == SURFACE)
        self.hold("it is at the surface", lambda now: now["depth"] < 0.3)
        assert "Leak Detected" in self.gcs.texts

    def lose_the_joystick(self):
        assert self.armed()
        self.gcs.joystick = None
        self.gcs.wait_for_text("Lost manual control")
        self.gcs.wait_until("it has stopped", lambda: not self.armed() and near(self.sim.pulses(1, 6), [1500] * 6))
        self.say("without the joystick it has disarmed")

    def read_the_log(self):
        status = self.gcs.latest["SYS_STATUS"]
        assert (status.errors_count1, status.errors_count2, status.errors_count4) == (0, 0, 0), "internal errors"

        self.gcs.listen(1.5)  # the log's tail reaches the file
        records = flight_log.read(self.gcs.download_newest_log())
        modes = [record["ModeNum"] for record in records["MODE"]]
        deepest = -min(record["BAlt"] for record in records["CTUN"])
        assert list(dict.fromkeys(modes)) == [MANUAL, ALT_HOLD, SURFACE], modes
        assert 2.9 < deepest < 4.5, deepest
        assert (records["ARM"][-1]["ArmState"], records["ARM"][-1]["Method"]) == (0, PILOT_INPUT_FAILSAFE)
        self.say(f"the log has the modes, the disarming, and a greatest depth of {deepest:.2f} m")


def main(program):
    with tempfile.TemporaryDirectory() as folder:
        with Simulator(program, folder) as simulator:
            dive = Dive(simulator)
            dive.connect()
            dive.arm()
            dive.try_the_sticks()
            dive.hold_depth()
            dive.work_lights_and_camera()
            dive.spring_a_leak()
            dive.lose_the_joystick()
            dive.read_the_log()
            assert simulator.terminate() == 0
            assert simulator.outputs_are_off()

        with Simulator(program, folder) as simulator:
            gcs = GroundStation(simulator.link_port)
            gcs.wait_for_text("Morvane Ready")
            assert gcs.get_parameter("FS_LEAK_ENABLE") == 2
    print("It stopped cleanly, and kept the changed parameter across a restart.")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(prog="first_dive.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", metavar="KELVRIN_SIM", nargs="?",
                        default=Path(__file__).parents[2] / "build/release/kelvrin-sim",
                        help="the program to dive with: build/release/kelvrin-sim unless given")
    main(script_arguments(parser).program)
