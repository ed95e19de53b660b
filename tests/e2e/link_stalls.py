#!/usr/bin/env python3
"""What other parties can do to the vehicle's links, and must not stop them: link_stalls.py KELVRIN_SIM [CASE]"""
import fcntl
import os
import socket
import subprocess
import termios
import threading
import time

from harness import ACCEPTED, EMULATOR, PATIENCE_S, GroundStation, Port, Simulator, ending_with_this_process
from harness import free_ports, run_cases
from link import ARM_COMMAND, ARMED_FLAG, AT_REST, MARGIN_S, SILENT_CLIENT_S, VEHICLE, closed_by_vehicle
from link import first_heartbeat, heard_over_tcp, whole_frames


SMALL_BUFFER_BYTES = 4096  # a page, the least a pipe holds


class StartedWith:
    """The vehicle started with standard input and output (and error) on files that the test holds as well, as a shell
    or a service manager does: the test reads the vehicle's output from `reader`, and can stop doing so."""

    def __init__(self, program, folder, reader, standard_input, standard_output):
        self.reader = reader
        self.link_port, control_port = free_ports(2)
        command = [*EMULATOR, os.path.abspath(program), "-s", folder, "-l", f"{folder}/logs", "-M", f"{folder}/modules"]
        command += ["-C", f"udpin:127.0.0.1:{self.link_port}"]
        self.process = subprocess.Popen(command, cwd=folder, stdin=standard_input, stdout=standard_output,
                                        stderr=standard_output, env=os.environ | {"KELVRIN_SIM_PORT": str(control_port)},
                                        preexec_fn=ending_with_this_process())
        self.shared = [standard_input, standard_output]
        self.reading = True
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            if self.reading:
                try:
                    if not os.read(self.reader, 65536):
                        return
                except OSError:
                    return
            else:
                time.sleep(0.01)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.kill()
        self.process.wait()

    def taken_back(self):
        """As bash does to a terminal whenever it takes it back, at `fg` among other times, and as any parent may do
        to a file it shares with the vehicle."""
        for fd in self.shared:
            if isinstance(fd, int) and fd >= 0:
                os.set_blocking(fd, True)


class FromATerminal(StartedWith):
    """The vehicle started from an interactive shell: its standard input, output and error are one open file of a
    pseudo-terminal, and the test holds that file as the shell does."""

    def __init__(self, program, folder, standard_input=None):
        self.master, self.file = os.openpty()
        super().__init__(program, folder, self.master, standard_input or self.file, self.file)

    def __exit__(self, *_):
        super().__exit__()
        termios.tcflow(self.file, termios.TCOON)
        os.close(self.file)

    def taken_back_by_the_shell(self):
        self.taken_back()


class NeverRead(StartedWith):
    """The vehicle started with its standard output and error on a file whose reader has stopped before it starts, and
    whose flags the test, as one that shares it, keeps clearing as long as the vehicle runs: from its first line on,
    everything it prints finds the file full."""

    def __init__(self, program, folder, standard_input, standard_output, writer):
        os.set_blocking(writer, False)
        try:
            while True:
                os.write(writer, b"x" * SMALL_BUFFER_BYTES)
        except BlockingIOError:
            pass
        self._running = True
        super().__init__(program, folder, None, standard_input, standard_output)
        self._clearing = threading.Thread(target=self._keep_clearing)
        self._clearing.start()

    def _read(self):
        pass

    def _keep_clearing(self):
        while self._running:
            self.taken_back()
            time.sleep(0.001)

    def __exit__(self, *_):
        self._running = False
        self._clearing.join()
        super().__exit__()


class IntoAPipe(NeverRead):
    """`kelvrin-sim ... 2>&1 | tee log` with tee's terminal stopped, its standard input a pipe from a parent that
    writes nothing: the test holds every end of both pipes."""

    def __init__(self, program, folder):
        self.input_reader, self.input_writer = os.pipe()
        self.output_reader, self.output_writer = os.pipe()
        fcntl.fcntl(self.output_writer, fcntl.F_SETPIPE_SZ, SMALL_BUFFER_BYTES)
        super().__init__(program, folder, self.input_reader, self.output_writer, self.output_writer)

    def __exit__(self, *_):
        super().__exit__()
        for fd in (self.input_reader, self.input_writer, self.output_reader, self.output_writer):
            os.close(fd)


class OnASocket(NeverRead):
    """Standard input, output and error on one end of a socket pair, as a service manager hands over its journal's
    stream or an inetd its connection, with a reader that has stopped: the test holds both ends."""

    def __init__(self, program, folder):
        self.ours, self.theirs = socket.socketpair()
        self.theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SMALL_BUFFER_BYTES)
        self.ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_BUFFER_BYTES)
        super().__init__(program, folder, self.theirs.fileno(), self.theirs.fileno(), self.theirs.fileno())

    def __exit__(self, *_):
        super().__exit__()
        self.ours.close()
        self.theirs.close()


def ready_and_armed(vehicle):
    gcs = GroundStation(vehicle.link_port)
    gcs.wait_for_text("AHRS: EKF3 active")
    gcs.joystick = AT_REST
    gcs.listen(0.2)
    assert gcs.command(ARM_COMMAND, 1) == ACCEPTED
    gcs.wait_until("it is armed", lambda: gcs.latest["HEARTBEAT"].base_mode & ARMED_FLAG)
    return gcs


def keeps_the_link(gcs, window_s):
    """A heartbeat a second over the whole window, and a DISARM answered at once at its end."""
    start = time.monotonic()
    heartbeats = [m for m in gcs.listen(window_s) if m.name == "HEARTBEAT" and m.source == VEHICLE]
    assert len(heartbeats) >= window_s - 1, f"{len(heartbeats)} heartbeats in {time.monotonic() - start:.1f} s"
    gcs.send("COMMAND_LONG", command=ARM_COMMAND, param1=0)
    end = time.monotonic() + 2
    while time.monotonic() < end:
        if any(m.name == "COMMAND_ACK" and m.command == ARM_COMMAND for m in gcs.poll()):
            gcs.wait_until("it is disarmed", lambda: not gcs.latest["HEARTBEAT"].base_mode & ARMED_FLAG)
            return
    raise AssertionError("the DISARM was not answered")


def terminal_taken_back(program, folder):
    with FromATerminal(program, folder) as vehicle:
        gcs = ready_and_armed(vehicle)
        vehicle.taken_back_by_the_shell()
        keeps_the_link(gcs, window_s=6)


def terminal_not_read(program, folder):
    with FromATerminal(program, folder, standard_input=subprocess.DEVNULL) as vehicle:
        gcs = ready_and_armed(vehicle)
        vehicle.taken_back_by_the_shell()
        vehicle.reading = False
        termios.tcflow(vehicle.file, termios.TCOOFF)  # Ctrl-S
        keeps_the_link(gcs, window_s=8)


def output_not_read(started_with, program, folder):
    """Neither the prints as it starts, nor the console's frames and text, nor a read of standard input that has
    nothing to give, holds it up."""
    with started_with(program, folder) as vehicle:
        keeps_the_link(ready_and_armed(vehicle), window_s=6)


def pipe_not_read(program, folder):
    output_not_read(IntoAPipe, program, folder)


def socket_not_read(program, folder):
    output_not_read(OnASocket, program, folder)


def trickling_tcp_client(program, folder):
    """A client that reads all and sends a byte every 2 s is no station, and gives the port up to one that waits."""
    tcp = Port("tcp:127.0.0.1:{}", socket.SOCK_STREAM)
    with Simulator(program, folder, "-D", tcp) as sim:
        tcp_port, gcs = tcp.number, sim.connect()
        trickler = socket.create_connection(("127.0.0.1", tcp_port), timeout=PATIENCE_S)
        assert heard_over_tcp(gcs, trickler, time.monotonic() + PATIENCE_S, talking=False), "it was never served"
        done = threading.Event()

        def trickle():
            trickler.settimeout(0.1)
            next_byte = 0
            while not done.is_set():
                if time.monotonic() >= next_byte:
                    trickler.send(b"x")
                    next_byte = time.monotonic() + 2
                try:
                    if not trickler.recv(65536):
                        return
                except TimeoutError:
                    pass
                except ConnectionResetError:
                    return

        thread = threading.Thread(target=trickle)
        thread.start()
        try:
            with socket.create_connection(("127.0.0.1", tcp_port), timeout=PATIENCE_S) as station:
                start = time.monotonic()
                stream = heard_over_tcp(gcs, station, start + SILENT_CLIENT_S + MARGIN_S)
                assert stream, f"the station was not served within {SILENT_CLIENT_S + MARGIN_S} s"
                assert first_heartbeat(whole_frames(stream)), "no heartbeat"
        finally:
            done.set()
            thread.join()
        with trickler:
            assert closed_by_vehicle(trickler)
        said = sim.console().count(f"silent client dropped on 127.0.0.1 port {tcp_port} - another is waiting".encode())
        assert said == 1, said


if __name__ == "__main__":
    run_cases(terminal_taken_back, terminal_not_read, pipe_not_read, socket_not_read,
              trickling_tcp_client)
