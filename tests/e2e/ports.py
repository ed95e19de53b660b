#!/usr/bin/env python3
"""A vehicle's port taken by another process between the harness's probe and the vehicle's bind, as another test's
vehicle takes it when both probes found it free: ports.py KELVRIN_SIM [CASE]

The harness sees the refusal and starts the vehicle again on other ports, which a station then reaches.
"""
import contextlib
import socket

import harness
from harness import Simulator, run_cases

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


def link_port_taken(program, folder):
    started_again(program, folder, LINK, "bind failed on 127.0.0.1 port {port} - Address already in use\n")


def control_port_taken(program, folder):
    started_again(program, folder, CONTROL, "KELVRIN_SIM_PORT: Address already in use\n")


if __name__ == "__main__":
    run_cases(link_port_taken, control_port_taken)
