#!/usr/bin/env python3
"""A vehicle's port taken by another process between the harness's probe and the vehicle's bind, as another test's
vehicle takes it when both probes found it free: ports.py KELVRIN_SIM [CASE]

The harness sees the refusal and starts the vehicle again on other ports, which a station then reaches.
"""
import contextlib
import socket
import time

import harness
import protocol
from harness import PATIENCE_S, GroundStation, Port, Simulator, run_cases

LINK, CONTROL = 0, 1  # in the order in which the harness takes a vehicle's ports


@contextlib.contextmanager
def taken_after_its_probe(which):
    """The first ports that the harness probes for a vehicle, with one of them then taken by a socket of this process.
    Yields that socket."""
    thief = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe = harness.free_ports

    def free_ports(count, kind=socket.SOCK_DGRAM):
        ports = probe(count, kind)
        if thief.getsockname()[1] == 0:
            thief.bind(("127.0.0.1", ports[which]))
        return ports

    harness.free_ports = free_ports
    try:
        with thief:
            yield thief
    finally:
        harness.free_ports = probe


def started_again(program, folder, which, refusal):
    with taken_after_its_probe(which) as thief, Simulator(program, folder) as sim:
        sim.connect()
        taken = thief.getsockname()[1]
        assert taken not in (sim.link_port, sim.control_port), taken
        assert refusal.format(port=taken).encode() in sim.console(), sim.console()[-2000:]
        assert sim.terminate() == 0 and sim.outputs_are_off()


class TakenWhenFirstChosen(Port):
    """A further port that a socket of this process, `thief`, takes as soon as the harness first chooses it."""

    def __init__(self, form, kind=socket.SOCK_DGRAM):
        self.thief, self.taken = socket.socket(socket.AF_INET, kind), None
        super().__init__(form, kind)

    @property
    def number(self):
        return self._number

    @number.setter
    def number(self, value):
        self._number = value
        if value is not None and self.taken is None:
            self.thief.bind(("127.0.0.1", value))
            if self.kind == socket.SOCK_STREAM:
                self.thief.listen()  # as another vehicle's TCP link does
            self.taken = value


def hears_the_vehicle_over_tcp(port):
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE_S) as client:
        stream, deadline = b"", time.monotonic() + PATIENCE_S
        while time.monotonic() < deadline:
            stream += client.recv(65536)
            if any(m.name == "HEARTBEAT" and m.source == (1, 1) for m in protocol.decode(stream)):
                return True
    return False


def further_ports_taken(program, folder):
    for form, kind in ("udpin:127.0.0.1:{}", socket.SOCK_DGRAM), ("tcp:127.0.0.1:{}", socket.SOCK_STREAM):
        further = TakenWhenFirstChosen(form, kind)
        with further.thief, Simulator(program, folder, "-A", further) as sim:
            sim.connect()
            assert further.number not in (further.taken, sim.link_port, sim.control_port), further.number
            refusal = f"bind failed on 127.0.0.1 port {further.taken} - Address already in use\n"
            assert refusal.encode() in sim.console(), sim.console()[-2000:]
            if kind == socket.SOCK_DGRAM:
                GroundStation(further.number, source=(254, 190)).catch_up()
            else:
                assert hears_the_vehicle_over_tcp(further.number)
            assert sim.terminate() == 0 and sim.outputs_are_off()


def link_port_taken(program, folder):
    started_again(program, folder, LINK, "bind failed on 127.0.0.1 port {port} - Address already in use\n")


def control_port_taken(program, folder):
    started_again(program, folder, CONTROL, "KELVRIN_SIM_PORT: Address already in use\n")


if __name__ == "__main__":
    run_cases(link_port_taken, control_port_taken, further_ports_taken)
