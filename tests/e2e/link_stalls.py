#!/usr/bin/env python3
"""What other parties can do to the vehicle's links, and must not stop them: link_stalls.py KELVRIN_SIM [CASE]"""
import socket
import threading
import time

from harness import PATIENCE_S, Simulator, free_port, run_cases
from link import MARGIN_S, SILENT_CLIENT_S, closed_by_vehicle, first_heartbeat, heard_over_tcp, whole_frames


def trickling_tcp_client(program, folder):
    """A client that reads all and sends a byte every 2 s is no station, and gives the port up to one that waits."""
    tcp_port = free_port(socket.SOCK_STREAM)
    with Simulator(program, folder, "-D", f"tcp:127.0.0.1:{tcp_port}") as sim:
        gcs = sim.connect()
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
    run_cases(trickling_tcp_client)
