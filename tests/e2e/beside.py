#!/usr/bin/env python3
"""Other processes beside the vehicle, which take what it holds or change it under it: beside.py KELVRIN_SIM [CASE]"""
import time
from pathlib import Path

import protocol
from harness import Simulator, Terminal, run_cases

STATION = (255, 190)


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


if __name__ == "__main__":
    run_cases(shared_terminal)
