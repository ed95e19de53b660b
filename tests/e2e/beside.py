#!/usr/bin/env python3
"""Other processes beside the vehicle, which take what it holds or change it under it: beside.py KELVRIN_SIM [CASE]"""
import os
import subprocess
import time
from pathlib import Path

import protocol
from harness import PATIENCE_S, GroundStation, Simulator, Terminal, free_ports, run_cases
from process import FLOAT, INT16, image_with, record
from tools_sim import TOOLS_SIM

STATION = (255, 190)
SCR_USER2 = (2, 402)  # its key and element in the storage file


def answers_on(terminal, name, duration_s):
    """The values of a parameter that the vehicles at a terminal's near end give a station at its far end."""
    stream = b""
    end = time.monotonic() + duration_s
    while time.monotonic() < end:
        terminal.write(protocol.encode("HEARTBEAT", {"type": 6, "autopilot": 8, "mavlink_version": 3}, source=STATION))
        terminal.write(protocol.encode("PARAM_REQUEST_READ", {"target_system": 1, "param_id": name.encode(),
                                                              "param_index": -1}, source=STATION))
        time.sleep(0.1)
        stream += terminal.read()
    values = []
    try:
        for message in protocol.decode(stream):
            if message.name == "PARAM_VALUE" and protocol.text_of(message.param_id) == name:
                values.append(message.param_value)
    except AssertionError:
        values.append("a damaged frame")  # the bytes of two senders, mixed
    return values


def shared_terminal(program, folder):
    """A second vehicle given the terminal that a running one holds leaves it alone: it neither takes the station's
    bytes nor answers it, nor changes the line's settings."""
    terminal = Terminal()
    first_folder, second_folder = Path(folder, "first"), Path(folder, "second")
    first_folder.mkdir()
    second_folder.mkdir()
    with Simulator(program, first_folder, "-D", terminal.path, defaults=["SCR_USER1 1"]) as first:
        first.connect().wait_for_text("AHRS: EKF3 active")
        with Simulator(program, second_folder, "-D", terminal.path, defaults=["SCR_USER1 2"]) as second:
            second.connect().wait_for_text("AHRS: EKF3 active")
            values = answers_on(terminal, "SCR_USER1", 6)
            assert len(values) > 10 and set(values) == {1}, values
            assert f"Terminal {terminal.path} is in use by another vehicle\n".encode() in second.console()
            assert second.terminate() == 0

        # Once the other vehicle has gone, the terminal is the first one's still.
        assert set(answers_on(terminal, "SCR_USER1", 2)) == {1}
        assert first.terminate() == 0


def storage_file_a_link(program, folder):
    """Another process puts a link in place of the storage file, as a backup job may: the vehicle takes its settings
    from where it leads, and changes nothing there, neither its length, nor its mode, nor its bytes."""
    elsewhere = Path(folder, "backup.stg")
    elsewhere.write_bytes(image_with(record(0, 0, INT16, 1) + record(*SCR_USER2, FLOAT, 7))[:4096])
    elsewhere.chmod(0o644)
    before = elsewhere.read_bytes()
    file = Path(folder, "Kelvrin.stg")
    file.symlink_to(elsewhere)
    with Simulator(program, folder) as sim:
        gcs = sim.connect()
        assert gcs.get_parameter("SCR_USER2") == 7
        gcs.set_parameter("SCR_USER1", 3)
        gcs.wait_until("the value is saved", lambda: not file.is_symlink())
        assert sim.terminate() == 0
    assert elsewhere.read_bytes() == before and elsewhere.stat().st_mode & 0o777 == 0o644
    with Simulator(program, folder) as sim:
        gcs = sim.connect()
        assert (gcs.get_parameter("SCR_USER1"), gcs.get_parameter("SCR_USER2")) == (3, 7)


def tools_sim_twice(program, folder):
    """tools/sim started again on the state folder of one that runs fails its starts, as the program refuses the folder,
    without a word of sending, and leaves the first vehicle its links to its terminals."""
    state = Path(folder, "state")
    first_port, first_control = free_ports(2)
    environment = os.environ | {"KELVRIN_SIM_PROGRAM": str(program), "KELVRIN_SIM_STATE": str(state), "TMPDIR": folder}
    first = subprocess.Popen([TOOLS_SIM, "-C", f"udpin:127.0.0.1:{first_port}"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                             env=environment | {"KELVRIN_SIM_PORT": str(first_control)})
    try:
        gcs = GroundStation(first_port)
        gcs.wait_for_text("Morvane Ready")
        names = [Path(state, name) for name in ("gnss", "sounder")]
        gcs.wait_until("its terminals are linked", lambda: all(name.is_symlink() for name in names))
        links = [os.readlink(name) for name in names]

        link_port, control_port = free_ports(2)
        second = subprocess.run([TOOLS_SIM, "-C", f"udpin:127.0.0.1:{link_port}"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=PATIENCE_S,
                                env=environment | {"KELVRIN_SIM_PORT": str(control_port)})
        said = second.stdout + second.stderr
        assert second.returncode == 1, said
        assert said.count(f"Storage folder {state} is in use by another vehicle") == 3, said
        assert "Kelvrin is" not in said, said
        assert [os.readlink(name) if name.is_symlink() else None for name in names] == links
        gcs.catch_up()
    finally:
        os.killpg(first.pid, 9)
        first.wait()


if __name__ == "__main__":
    run_cases(shared_terminal, storage_file_a_link, tools_sim_twice)
