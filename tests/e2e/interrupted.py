#!/usr/bin/env python3
"""Test runs ended from outside, as a cancelled job, a timeout or a closed terminal ends them:
interrupted.py KELVRIN_SIM [CASE]

CTest runs a test of tools/sim, whose script and program are in a session of their own, and a test of a full disk,
which has a tmpfs mounted. Once both are running, a signal reaches the tests alone, CTest alone, or CTest's whole
process group, as a terminal's Ctrl-C does. Afterwards none of the processes that were running is left, nothing is
mounted, and their folders are gone.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import PATIENCE_S, command_of, descendants, ending_with_this_process, parents_of_all, run_cases
from storage import can_have_a_disk

HERE = Path(__file__).resolve().parent
UNDER_WAY_S = 2  # for the vehicles to be well into their start
TEST_FILE = """\
add_test(tools_sim {python} -B {here}/tools_sim.py {program} reboots)
add_test(storage {python} -B {here}/storage.py {program} full_disk)
"""


def started_at(pid):
    """The time at which the process started, in clock ticks since boot, which tells it from a later one of its id."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):  # ended, or ending as it was read
        return None
    state, *fields = stat.rpartition(")")[2].split()
    return None if state in "ZX" else int(fields[18])


def small_disk_of(pid):
    """The tmpfs that the storage test has mounted in its folder, as it sees it."""
    try:
        lines = Path(f"/proc/{pid}/mountinfo").read_text().splitlines()
    except (FileNotFoundError, ProcessLookupError):
        return None
    for line in lines:
        fields, _, file_system = line.partition(" - ")
        point = Path(fields.split()[4])
        if file_system.startswith("tmpfs ") and point.name == "disk" and point.is_relative_to(tempfile.gettempdir()):
            return point
    return None


class Run:
    """CTest running both tests, in a session of its own, so that its group can be signalled without this test."""

    def __init__(self, program, folder):
        Path(folder, "CTestTestfile.cmake").write_text(
            TEST_FILE.format(python=sys.executable, here=HERE, program=Path(program).resolve()))
        self.ctest = subprocess.Popen(["ctest", "--test-dir", folder, "-j", "2"], stdout=subprocess.DEVNULL,
                                      start_new_session=True, preexec_fn=ending_with_this_process())
        self.seen = {}  # every process under CTest, by id, with its start
        self.disk = self.state = None
        self.with_disk = can_have_a_disk()  # the storage test skips where it cannot

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.ctest.poll() is None:
            os.killpg(self.ctest.pid, signal.SIGKILL)
        self.ctest.wait()

    def running(self):
        """Whether both tests have their vehicles running, and the storage test its disk mounted."""
        parents = parents_of_all()
        processes = descendants(self.ctest.pid, parents)
        self.seen |= {pid: started_at(pid) for pid in processes if pid not in self.seen}
        tools_sim = [pid for pid, command in processes.items() if "tools/sim" in command]
        storage = [pid for pid, command in processes.items() if "storage.py" in command]
        vehicles = {pid for pid, command in processes.items() if "kelvrin-sim -s" in command}
        if not tools_sim or not vehicles & set(descendants(tools_sim[0], parents)):
            return False
        try:
            self.state = Path(os.readlink(f"/proc/{tools_sim[0]}/cwd"))
        except (FileNotFoundError, ProcessLookupError):  # ended, or ending as it was read
            return False
        if not self.with_disk:
            return True
        self.disk = storage and small_disk_of(storage[0])
        return bool(self.disk and vehicles & set(descendants(storage[0], parents)))

    def tests(self):
        return [pid for pid, command in descendants(self.ctest.pid).items() if ".py " in command]

    def left(self):
        return [pid for pid, start in self.seen.items() if start is not None and started_at(pid) == start]


def interrupted(program, folder, number, whom):
    with Run(program, folder) as run:
        deadline = time.monotonic() + PATIENCE_S
        while not run.running():
            assert time.monotonic() < deadline and run.ctest.poll() is None, "the tests did not get going"
            time.sleep(0.1)
        tests = {pid: started_at(pid) for pid in run.tests()}
        time.sleep(UNDER_WAY_S)
        # A test between two runs of its vehicle, as tools/sim is at a reboot, has not ended: the signal waits for it.
        deadline = time.monotonic() + PATIENCE_S
        while not run.running():
            assert all(started_at(pid) == start for pid, start in tests.items()), "a test ended before the signal"
            assert time.monotonic() < deadline, "the tests' vehicles did not come back"
            time.sleep(0.02)
        whom(run, number)
        run.ctest.wait(PATIENCE_S)
        deadline = time.monotonic() + PATIENCE_S
        while left := run.left():
            assert time.monotonic() < deadline, f"left running: {[command_of(pid) for pid in left]}"
            time.sleep(0.1)
        assert not run.state.parent.exists(), run.state
        if run.with_disk:
            assert f" {run.disk} " not in Path("/proc/self/mountinfo").read_text(), run.disk
            assert not run.disk.parent.exists(), run.disk


def to_the_tests(run, number):
    for pid in run.tests():
        os.kill(pid, number)


def to_ctest(run, number):
    run.ctest.send_signal(number)


def to_the_group(run, number):
    os.killpg(run.ctest.pid, number)


def tests_terminated(program, folder):
    interrupted(program, folder, signal.SIGTERM, to_the_tests)


def tests_hung_up(program, folder):
    interrupted(program, folder, signal.SIGHUP, to_the_tests)


def ctest_terminated(program, folder):
    """As a kill of CTest's own process does, which leaves its tests running on their own."""
    interrupted(program, folder, signal.SIGTERM, to_ctest)


def job_cancelled(program, folder):
    """As a CI job's cancel and a timeout do, to the whole group."""
    interrupted(program, folder, signal.SIGTERM, to_the_group)


def terminal_closed(program, folder):
    interrupted(program, folder, signal.SIGHUP, to_the_group)


def ctrl_c(program, folder):
    """As a terminal sends it, to the whole foreground group."""
    interrupted(program, folder, signal.SIGINT, to_the_group)


def script_ctrl_c(program, folder):
    """A script run by hand, as the README runs them, ends at Ctrl-C as SIGINT ends a program, with what it had to say
    but without a Python traceback, and leaves nothing running."""
    output = Path(folder, "output.txt")
    with output.open("wb") as sink:
        script = subprocess.Popen([sys.executable, "-B", HERE / "tools_sim.py", program, "reboots"], stdout=sink,
                                  stderr=subprocess.STDOUT, start_new_session=True,
                                  preexec_fn=ending_with_this_process())
    try:
        deadline = time.monotonic() + PATIENCE_S
        while not any("kelvrin-sim -s" in command for command in descendants(script.pid).values()):
            assert time.monotonic() < deadline and script.poll() is None, "the script's vehicle did not start"
            time.sleep(0.1)
        time.sleep(UNDER_WAY_S)
        started = {pid: started_at(pid) for pid in descendants(script.pid)}
        os.killpg(script.pid, signal.SIGINT)
        assert script.wait(PATIENCE_S) == -signal.SIGINT
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
    text = output.read_text(errors="replace")
    assert "Traceback" not in text and "KeyboardInterrupt" not in text, text[-3000:]
    deadline = time.monotonic() + PATIENCE_S
    while left := [pid for pid, start in started.items() if start is not None and started_at(pid) == start]:
        assert time.monotonic() < deadline, f"left running: {[command_of(pid) for pid in left]}"
        time.sleep(0.1)


# A vehicle that has not bound its ports yet, as one under an emulator may be seconds after its start, and that does not
# end at SIGTERM, as such a vehicle does not before its handlers are in place. It sleeps rather than spins, so that a
# loaded machine still runs the test that ends it.
SLOW_START = """\
#!/bin/sh
trap '' TERM
echo $$ >"$0.pid"
while :; do sleep 0.1; done
"""
STARTING = """\
import sys
sys.path.insert(0, {here!r})
from harness import Simulator
with Simulator({program!r}, {folder!r}):
    pass
"""


def terminated_in_its_start(_, folder):
    """A test ended while its vehicle is still starting, before the harness has handed it to the test, leaves no
    vehicle behind."""
    program = Path(folder, "slow-start")
    program.write_text(SLOW_START)
    program.chmod(0o755)
    test = subprocess.Popen([sys.executable, "-B", "-c", STARTING.format(here=str(HERE), program=str(program),
                                                                        folder=folder)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                            preexec_fn=ending_with_this_process())
    pid_file = Path(f"{program}.pid")
    try:
        deadline = time.monotonic() + PATIENCE_S
        while not pid_file.exists() or not pid_file.read_text().strip():
            assert time.monotonic() < deadline and test.poll() is None, "the vehicle did not start"
            time.sleep(0.05)
        vehicle = int(pid_file.read_text())
        start = started_at(vehicle)
        test.send_signal(signal.SIGTERM)
        test.wait(2 * PATIENCE_S)
        deadline = time.monotonic() + PATIENCE_S
        while started_at(vehicle) == start:
            assert time.monotonic() < deadline, "the starting vehicle outlived its test"
            time.sleep(0.1)
    finally:
        if test.poll() is None:
            os.killpg(test.pid, signal.SIGKILL)
            test.wait()
        if pid_file.exists() and started_at(vehicle := int(pid_file.read_text())) is not None:
            os.kill(vehicle, signal.SIGKILL)


if __name__ == "__main__":
    run_cases(tests_terminated, tests_hung_up, ctest_terminated, job_cancelled, terminal_closed, ctrl_c,
              script_ctrl_c, terminated_in_its_start)
