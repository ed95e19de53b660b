#!/usr/bin/env python3
"""tools/sim as its user meets it, with a program already built: tools_sim.py KELVRIN_SIM [CASE]

A reboot from the ground station brings the vehicle back on the same state; Ctrl-C, a service manager's SIGTERM or a
crash ends it for good, and so does a start that keeps failing.
"""
import os
import signal
import subprocess
import time
from pathlib import Path

from harness import ACCEPTED, PATIENCE_S, GroundStation, free_ports, run_cases

TOOLS_SIM = Path(__file__).resolve().parents[2] / "tools" / "sim"
REBOOT_COMMAND, REBOOT = 246, 1
REBOOT_STATUS, KILLED_STATUS = 1, 128 + signal.SIGKILL


class ToolsSim:
    def __init__(self, program, folder, *arguments):
        self.link_port, control_port = free_ports(2)
        self.state = Path(folder, "state")
        self._output = Path(folder, "output.txt")
        environment = os.environ | {"KELVRIN_SIM_PROGRAM": program, "KELVRIN_SIM_STATE": str(self.state),
                                    "KELVRIN_SIM_PORT": str(control_port)}
        with self._output.open("ab") as output:
            # A session of its own, as a terminal gives it, so that Ctrl-C reaches the script and the program together.
            self.process = subprocess.Popen([TOOLS_SIM, "-C", f"udpin:127.0.0.1:{self.link_port}", *arguments],
                                            stdin=subprocess.DEVNULL, stdout=output, stderr=output, env=environment,
                                            start_new_session=True)

    def __enter__(self):
        return self

    def __exit__(self, failure, *_):
        if self.running():
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        if failure:
            print(self.output()[-6000:])

    def output(self):
        return self._output.read_text(errors="replace")

    def running(self):
        """Whether anything it started is still there."""
        try:
            os.killpg(self.process.pid, 0)
            return True
        except ProcessLookupError:
            return False

    def program_pids(self):
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
        try:
            return [int(pid) for pid in children.read_text().split()]
        except FileNotFoundError:
            return []

    def program_pid(self):
        deadline = time.monotonic() + PATIENCE_S
        while not (pids := self.program_pids()):
            assert time.monotonic() < deadline and self.process.poll() is None, "the program is not running"
            time.sleep(0.05)
        return pids[0]

    def ctrl_c(self):
        os.killpg(self.process.pid, signal.SIGINT)
        return self.process.wait(PATIENCE_S)

    def ended_for_good(self, gcs):
        """Nothing of it is left, and after what was on its way the station hears nothing."""
        gcs.listen(0.5)
        gcs.received.clear()
        gcs.listen(3)
        return not self.running() and not gcs.received


def reboot(program, folder):
    with ToolsSim(program, folder) as sim:
        gcs = GroundStation(sim.link_port)
        gcs.wait_for_text("Morvane Ready")
        first = sim.program_pid()
        gcs.set_parameter("PILOT_SPEED_DN", 40)

        assert gcs.command(REBOOT_COMMAND, REBOOT) == ACCEPTED
        gcs.texts.clear()
        gcs.wait_until("a new program runs", lambda: sim.program_pids() not in ([], [first]))
        gcs.wait_for_text("Morvane Ready")
        gcs.latest.clear()
        gcs.wait_until("the heartbeat is back", lambda: "HEARTBEAT" in gcs.latest)
        assert "Kelvrin rebooted; starting it again on" in sim.output()
        assert gcs.get_parameter("PILOT_SPEED_DN") == 40, "the new program has other state"

        assert sim.ctrl_c() == 0
        assert sim.ended_for_good(gcs)


def terminate(program, folder):
    """A service manager, or a shell's kill, signals the script alone."""
    with ToolsSim(program, folder) as sim:
        gcs = GroundStation(sim.link_port)
        gcs.wait_for_text("Morvane Ready")
        sim.process.send_signal(signal.SIGTERM)
        assert sim.process.wait(PATIENCE_S) == 0
        assert sim.ended_for_good(gcs)


def crash(program, folder):
    with ToolsSim(program, folder) as sim:
        gcs = GroundStation(sim.link_port)
        gcs.wait_for_text("Morvane Ready")
        os.kill(sim.program_pid(), signal.SIGKILL)
        assert sim.process.wait(PATIENCE_S) == KILLED_STATUS
        assert sim.ended_for_good(gcs)


def failing_start(program, folder):
    """An unknown option ends the program with the status of a reboot, at once and every time."""
    with ToolsSim(program, folder, "-S") as sim:
        assert sim.process.wait(PATIENCE_S) == REBOOT_STATUS
        assert sim.output().count("Unknown option 'S'") == 3, sim.output()
        assert "and is not started again" in sim.output()


if __name__ == "__main__":
    run_cases(reboot, terminate, crash, failing_start)
