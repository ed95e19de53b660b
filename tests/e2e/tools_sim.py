#!/usr/bin/env python3
"""tools/sim as its user meets it, with a program already built: tools_sim.py KELVRIN_SIM [CASE]

A reboot from the ground station brings the vehicle back on the same state, however often and soon; Ctrl-C, a service
manager's SIGTERM, a hangup or a crash ends it for good, and so do a few failed starts in a row. Its first line tells
where the vehicle's link and the water are.
"""
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import harness
import protocol
from harness import (ACCEPTED, PATIENCE_S, GroundStation, Simulator, bound_socket, command_of, ending_with_this_process,
                     holds_its_ports, run_cases, start_on_free_ports)

TOOLS_SIM = Path(__file__).resolve().parents[2] / "tools" / "sim"
REBOOT_COMMAND, REBOOT = 246, 1
REBOOT_STATUS, KILLED_STATUS, USAGE_STATUS = 1, 128 + signal.SIGKILL, 2
FAILED_STARTS_IN_A_ROW = 3
# How long a vehicle has been up when a station that tries start-up parameters reboots it, and a time longer than any
# start takes.
QUICK_REBOOT_S, LONG_S = 2.5, 11


class ToolsSim:
    """tools/sim with the station's link at `link_port`, where the vehicle waits for it, unless `station_link` is
    false and the arguments say where the link is."""

    def __init__(self, program, folder, *arguments, station_link=True):
        self.program = str(program)
        self.state = Path(folder, "state")
        self._output = Path(folder, "output.txt")

        def start(link_port, control_port):
            self.link_port, self.control_port = link_port, control_port
            self._start(program, folder, ("-C", f"udpin:127.0.0.1:{link_port}") if station_link else (), arguments)
            return self._holds_its_ports(link_port if station_link else None)

        def stop():
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

        # As the harness's vehicle: nothing that a failed or interrupted start left may outlive the test.
        try:
            start_on_free_ports(start, stop)
        except BaseException:
            if hasattr(self, "process"):
                stop()
            raise

    def _start(self, program, folder, link, arguments):
        self._output_start = self._output.stat().st_size if self._output.exists() else 0
        # Its own temporary files go with the test's folder, even when it is killed.
        environment = os.environ | {"KELVRIN_SIM_PROGRAM": program, "KELVRIN_SIM_STATE": str(self.state),
                                    "KELVRIN_SIM_PORT": str(self.control_port), "TMPDIR": str(folder)}
        with self._output.open("ab") as output:
            # A session of its own, as a terminal gives it, so that Ctrl-C reaches the script and the program together.
            self.process = subprocess.Popen([TOOLS_SIM, *link, *arguments],
                                            stdin=subprocess.DEVNULL, stdout=output, stderr=output, env=environment,
                                            start_new_session=True, preexec_fn=ending_with_this_process())

    def _holds_its_ports(self, link_port):
        """As the harness's vehicle does, but through the script: its first run of the program holds the ports, or
        ends, which is left to the test, as is a script that ends."""
        first_run = []

        def ended():
            if self.process.poll() is not None:
                return True
            runs = self.program_pids()
            first_run.extend(runs[: 1 - len(first_run)])
            return bool(first_run) and first_run[0] not in runs

        return holds_its_ports(link_port, self.control_port,
                               lambda: self._output.read_bytes()[self._output_start :], ended,
                               lambda: first_run[:1])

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
        """The script's children that run the program, once they do: before the first run, the script's command
        substitutions are children of it too, for a moment."""
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
        try:
            pids = [int(pid) for pid in children.read_text().split()]
        except (FileNotFoundError, ProcessLookupError):
            return []
        return [pid for pid in pids if self.program in command_of(pid).split(" ")]

    def program_pid(self):
        deadline = time.monotonic() + PATIENCE_S
        while not (pids := self.program_pids()):
            assert time.monotonic() < deadline and self.process.poll() is None, "the program is not running"
            time.sleep(0.05)
        return pids[0]

    def ctrl_c(self):
        os.killpg(self.process.pid, signal.SIGINT)
        return self.process.wait(PATIENCE_S)

    def banner(self):
        return self.output().partition("\n")[0]

    def ended_for_good(self, gcs):
        """Nothing of it is left, not even a link to a terminal of the program's, and after what was on its way the
        station hears nothing."""
        gcs.listen(0.5)
        gcs.received.clear()
        gcs.listen(3)
        links = [name for name in ("gnss", "sounder") if Path(self.state, name).is_symlink()]
        assert not links, f"{links} left, linked to terminals that are gone"
        return not self.running() and not gcs.received


def reboot_and_wait(sim, gcs, until="Morvane Ready"):
    """Reboots a vehicle that is up soon after it came up, and waits until it is back and says so."""
    first = sim.program_pid()
    gcs.listen(QUICK_REBOOT_S)
    assert gcs.command(REBOOT_COMMAND, REBOOT) == ACCEPTED
    gcs.texts.clear()
    gcs.wait_until("a new program runs", lambda: sim.program_pids() not in ([], [first]))
    gcs.wait_for_text(until)
    gcs.latest.clear()
    gcs.wait_until("the heartbeat is back", lambda: "HEARTBEAT" in gcs.latest)


def reboot(program, folder):
    with ToolsSim(program, folder) as sim:
        gcs = GroundStation(sim.link_port)
        gcs.wait_for_text("Morvane Ready")
        gcs.set_parameter("PILOT_SPEED_DN", 60)

        reboot_and_wait(sim, gcs)
        assert "Kelvrin rebooted; starting it again on" in sim.output()
        assert gcs.get_parameter("PILOT_SPEED_DN") == 60, "the new program has other state"

        assert sim.ctrl_c() == 0
        assert sim.ended_for_good(gcs)


def terminate(program, folder):
    """A service manager, a shell's kill or a terminal that hangs up signals the script alone."""
    for number in signal.SIGTERM, signal.SIGHUP:
        (run := Path(folder, number.name)).mkdir()
        with ToolsSim(program, run) as sim:
            gcs = GroundStation(sim.link_port)
            gcs.wait_for_text("Morvane Ready")
            sim.process.send_signal(number)
            assert sim.process.wait(PATIENCE_S) == 0, number
            assert sim.ended_for_good(gcs), number


def ignored_by(pid):
    mask = int(re.search(r"^SigIgn:\s*(\w+)", Path(f"/proc/{pid}/status").read_text(), re.M)[1], 16)
    return {number for number in (signal.SIGINT, signal.SIGQUIT) if mask >> (number - 1) & 1}


def signals_to_the_program(program, folder):
    """The program ends at a SIGINT or SIGQUIT sent to it alone, as when started by hand, though bash starts what it
    runs in the background with both ignored; what tools/sim was started with ignored stays so."""
    usual = {number: signal.signal(number, signal.SIG_DFL) for number in (signal.SIGINT, signal.SIGQUIT)}
    try:
        for number, status in (signal.SIGINT, 0), (signal.SIGQUIT, 128 + signal.SIGQUIT):
            (run := Path(folder, number.name)).mkdir()
            with ToolsSim(program, run) as sim:
                gcs = GroundStation(sim.link_port)
                gcs.wait_for_text("Morvane Ready")
                os.kill(sim.program_pid(), number)
                # tools/sim ends with the program's status, as a shell gives it.
                assert sim.process.wait(PATIENCE_S) == status, number
                assert sim.ended_for_good(gcs), number

        signal.signal(signal.SIGINT, signal.SIG_IGN)
        (run := Path(folder, "ignored")).mkdir()
        with ToolsSim(program, run) as sim:
            GroundStation(sim.link_port).wait_for_text("Morvane Ready")
            assert ignored_by(sim.program_pid()) == {signal.SIGINT}
            sim.process.send_signal(signal.SIGTERM)
            assert sim.process.wait(PATIENCE_S) == 0
    finally:
        for number, action in usual.items():
            signal.signal(number, action)


def crash(program, folder):
    with ToolsSim(program, folder) as sim:
        gcs = GroundStation(sim.link_port)
        gcs.wait_for_text("Morvane Ready")
        os.kill(sim.program_pid(), signal.SIGKILL)
        assert sim.process.wait(PATIENCE_S) == KILLED_STATUS
        assert sim.ended_for_good(gcs)


def reboots(program, folder):
    """A station that tries start-up parameters may reboot a vehicle a few seconds after each start, again and again."""
    with ToolsSim(program, folder) as sim:
        gcs = GroundStation(sim.link_port)
        gcs.wait_for_text("Morvane Ready")
        for _ in range(FAILED_STARTS_IN_A_ROW + 1):
            reboot_and_wait(sim, gcs)
        assert sim.output().count("Kelvrin rebooted; starting it again on") == FAILED_STARTS_IN_A_ROW + 1, sim.output()
        assert "failed to start" not in sim.output()
        assert sim.ctrl_c() == 0
        assert sim.ended_for_good(gcs)


def reboots_in_a_configuration_error(program, folder):
    """A vehicle that waits in a configuration error has not finished its start, but it still answers, and a reboot
    that its station asks for is a reboot."""
    with ToolsSim(program, folder) as sim:
        gcs = GroundStation(sim.link_port)
        gcs.wait_for_text("Morvane Ready")
        gcs.set_parameter("AHRS_EKF_TYPE", 1)
        for _ in range(FAILED_STARTS_IN_A_ROW):
            reboot_and_wait(sim, gcs, "Config error: EKF1 not available")
        gcs.set_parameter("AHRS_EKF_TYPE", 3)
        reboot_and_wait(sim, gcs)
        assert sim.output().count("Kelvrin rebooted; starting it again on") == FAILED_STARTS_IN_A_ROW + 1, sim.output()
        assert "failed to start" not in sim.output()
        assert sim.ctrl_c() == 0


def failing_start(program, folder):
    """Another vehicle on the state folder makes each start fail, at once, with the status of a reboot."""
    (elsewhere := Path(folder, "elsewhere")).mkdir()
    with Simulator(program, elsewhere, "-s", Path(folder, "state")) as holder:
        holder.connect()
        with ToolsSim(program, folder) as sim:
            assert sim.process.wait(PATIENCE_S) == REBOOT_STATUS
            output = sim.output()
            assert output.count(f"Storage folder {sim.state} is in use by another vehicle") == 3, output
            assert "rebooted" not in output, output
            for attempt in range(1, FAILED_STARTS_IN_A_ROW):
                assert f"Kelvrin failed to start ({attempt} of 3 in a row); starting it again on {sim.state}" in output
            assert output.rstrip().endswith("Kelvrin failed to start 3 times in a row, and is not started again."), \
                output


STAND_IN = """\
#!/bin/sh
# A stand-in for the program, run in the state folder. It keeps its arguments, and each run says that the vehicle is
# up or not, stays for the seconds and ends with the status that the line of 'plan' for that run says.
printf '%s\\n' "$@" >arguments
echo run >>runs
set -- $(sed -n "$(wc -l <runs)p" plan)
[ "$3" != up ] || : >"$KELVRIN_SIM_READY"
sleep "$1"
exit "$2"
"""


def stand_in(folder, *plan):
    """A program whose runs end as `plan` says, each run seconds, a status and whether the vehicle came up."""
    program = Path(folder, "stand-in")
    program.write_text(STAND_IN)
    program.chmod(0o755)
    Path(folder, "state").mkdir()
    Path(folder, "state", "plan").write_text("".join(" ".join(map(str, run)) + "\n" for run in plan))
    return program


def runs(sim):
    return Path(sim.state, "runs").read_text().count("run")


def failed_starts_in_a_row(_, folder):
    """Only failed starts in a row stop it: a reboot of a vehicle that was up in between starts the count again. What
    the vehicle did tells them apart, not how long it ran."""
    failed, rebooted = (0, REBOOT_STATUS), (0.2, REBOOT_STATUS, "up")
    failed_slowly = (LONG_S, REBOOT_STATUS)
    plan = [failed, failed, rebooted, failed, failed_slowly, failed, (0, 0)]
    with ToolsSim(stand_in(folder, *plan), folder) as sim:
        assert sim.process.wait(PATIENCE_S) == REBOOT_STATUS
        assert runs(sim) == 6, sim.output()
        assert sim.output().count("Kelvrin rebooted") == 1, sim.output()
        assert sim.output().count("(1 of 3 in a row)") == 2, sim.output()
        assert sim.output().count("(2 of 3 in a row)") == 2, sim.output()


def banner(_, folder):
    """The first line names where the station's link really is, and the water's port."""
    default = "udp:127.0.0.1:14550"
    # The arguments, what the banner says of the link, and the link that tools/sim gives the program before them
    cases = [
        ([], "sending to UDP 127.0.0.1:14550", default),
        (["--gcs", "192.168.2.1:14551"], "sending to UDP 192.168.2.1:14551", "udp:192.168.2.1:14551"),
        (["--gcs=10.0.0.7:14600", "-E", "udpin:127.0.0.1:14552"], "sending to UDP 10.0.0.7:14600", "udp:10.0.0.7:14600"),
        (["-C", "udpin:127.0.0.1:14551"], "waiting for a station on UDP 127.0.0.1:14551", default),
        (["-Cudp:10.0.0.8:14550"], "sending to UDP 10.0.0.8:14550", default),
        (["--uartC=tcp:0.0.0.0:5760"], "waiting for a station on TCP 0.0.0.0:5760", default),
        (["--uartC", "udp:10.0.0.9:1"], "sending to UDP 10.0.0.9:1", default),
        (["--gcs", "10.0.0.1:1", "-sC", "udpin:0.0.0.0:2"], "sending to UDP 10.0.0.1:1", "udp:10.0.0.1:1"),
        # --gcs among the program's options, and a word that only looks like it
        (["-E", "udpin:127.0.0.1:14552", "--gcs", "10.0.0.7:14600"], "sending to UDP 10.0.0.7:14600",
         "udp:10.0.0.7:14600"),
        (["-l", "--gcs", "-C", "udp:10.0.0.3:3"], "sending to UDP 10.0.0.3:3", default),
        (["-C", "udp:10.0.0.1:1", "-C", "udp:10.0.0.2:2"], "sending to UDP 10.0.0.2:2", default),
        # Words that are the arguments of other options, or that come after the options have ended
        (["-l", "-C", "-C", "/dev/ttyUSB0"], "linked to the station through /dev/ttyUSB0", default),
        (["--log-directory", "-Cudp:10.0.0.1:1"], "sending to UDP 127.0.0.1:14550", default),
        (["-s/tmp", "--", "-C", "udp:10.0.0.1:1"], "sending to UDP 127.0.0.1:14550", default),
        (["-s", "/tmp", "x", "-C", "udp:10.0.0.1:1"], "sending to UDP 127.0.0.1:14550", default),
    ]
    for number, (arguments, link, given_link) in enumerate(cases):
        Path(folder, str(number)).mkdir()
        with ToolsSim(stand_in(Path(folder, str(number)), (0, 0)), Path(folder, str(number)), *arguments,
                      station_link=False) as sim:
            assert sim.process.wait(PATIENCE_S) == 0, sim.output()
            expected = (f"Kelvrin is {link}; the water answers on UDP port {sim.control_port} (KELVRIN_SIM_PORT). "
                        "Ctrl-C stops it.")
            assert sim.banner() == expected, (arguments, sim.banner())
            given = Path(sim.state, "arguments").read_text().split("\n")
            assert given[given.index("-C") + 1] == given_link, (arguments, given)

    # The program takes only an address in dotted form, and none of these options.
    refused = [
        (["--gcs", "localhost:14550"], "--gcs wants an IPv4 address and a UDP port"),
        (["-S"], "the program has no option '-S'"),
        (["-C", "udp:10.0.0.1:1", "-e", "x"], "the program has no option '-e'"),
        (["--uartC=udp:10.0.0.1:1", "--uartc", "x"], "the program has no option '--uartc'"),
        (["--help=1"], "'--help' takes no argument"),
        (["-s", "/tmp", "-l"], "'-l' wants an argument"),
        (["--defaults"], "'--defaults' wants an argument"),
        (["-"], "the program has no option '-'"),
    ]
    for number, (arguments, reason) in enumerate(refused):
        (run := Path(folder, f"refused-{number}")).mkdir()
        with ToolsSim(stand_in(run, (0, 0)), run, *arguments, station_link=False) as sim:
            assert sim.process.wait(PATIENCE_S) == USAGE_STATUS, arguments
            assert f"tools/sim: {reason}" in sim.output(), (arguments, sim.output())
            assert not Path(sim.state, "runs").exists(), arguments


def chosen_station(program, folder):
    """The station that --gcs names hears the vehicle there."""
    with bound_socket() as station:
        station.settimeout(PATIENCE_S)
        address = "127.0.0.1:%d" % station.getsockname()[1]
        with ToolsSim(program, folder, "--gcs", address, station_link=False) as sim:
            heard = []
            deadline = time.monotonic() + PATIENCE_S
            while "HEARTBEAT" not in heard:
                assert time.monotonic() < deadline, "the station heard no heartbeat"
                heard += [message.name for message in protocol.decode(station.recv(65536))]
            assert sim.banner().startswith(f"Kelvrin is sending to UDP {address};"), sim.banner()
            assert sim.ctrl_c() == 0
    # The program would take an address or port out of range for the terminal, under a banner naming that station.
    for case, address in enumerate(["256.0.0.1:14550", "192.168.2.1:65536", "192.168.2.1:0", "192.168.2:14550",
                                    "localhost:14550"]):
        (refused := Path(folder, f"refused-{case}")).mkdir()
        with ToolsSim(program, refused, "--gcs", address, station_link=False) as sim:
            assert sim.process.wait(PATIENCE_S) == 2, address
            assert "--gcs wants an IPv4 address and a UDP port" in sim.output(), sim.output()
            assert "Kelvrin is" not in sim.output() and not sim.state.exists(), address


def ports_taken_first(program, folder):
    """Another process that takes the station's link or the water's port between its probe and the vehicle's bind
    leaves the vehicle started again on others, where both answer."""
    for taken_one in range(2):
        (run := Path(folder, f"taken-{taken_one}")).mkdir()
        with bound_socket() as taker:
            taken = taker.getsockname()[1]
            probe = harness.free_ports
            probed = []

            def first_with_the_taken_port(count, *rest):
                ports = probe(count, *rest)
                if not probed:
                    ports[taken_one] = taken
                probed.append(ports)
                return ports

            harness.free_ports = first_with_the_taken_port
            try:
                sim = ToolsSim(program, run)
            finally:
                harness.free_ports = probe
            with sim:
                assert len(probed) >= 2 and taken not in (sim.link_port, sim.control_port), (probed, sim.output())
                gcs = GroundStation(sim.link_port)
                gcs.wait_for_text("Morvane Ready")
                with harness.udp_socket_to(sim.control_port) as water:
                    water.settimeout(PATIENCE_S)
                    water.send(b"get")
                    assert b"=" in water.recv(2000)
                assert sim.ctrl_c() == 0


if __name__ == "__main__":
    run_cases(reboot, reboots, reboots_in_a_configuration_error, terminate, signals_to_the_program, crash,
              failing_start, failed_starts_in_a_row, banner, chosen_station, ports_taken_first)
