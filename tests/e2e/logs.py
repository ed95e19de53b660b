#!/usr/bin/env python3
"""The flight log when the machine beneath it stalls or is not what it seems: logs.py KELVRIN_SIM [CASE]"""
import os
import signal
import time
from pathlib import Path

from harness import Simulator, run_cases

LOGGING = ["LOG_DISARMED 1", "LOG_FILE_MB_FREE 1"]


def on_one_processor(pid):
    """Every thread of the process on the first processor that it may use, where the main thread, which comes first,
    runs before the log's thread as soon as the process goes on."""
    first = min(os.sched_getaffinity(pid))
    for thread in Path(f"/proc/{pid}/task").iterdir():
        os.sched_setaffinity(int(thread.name), {first})


def whole_process_stalled(program, folder):
    # A stall of the whole process, as a debugger or a board starved of time makes, is no stuck thread: the log goes on
    # after each.
    logs = Path(folder, "logs")
    with Simulator(program, folder, defaults=LOGGING) as sim:
        gcs = sim.connect()
        log = Path(logs, "00000001.BIN")
        gcs.wait_until("the log is written", lambda: log.exists() and log.stat().st_size > 0)
        on_one_processor(sim.process.pid)
        for _ in range(5):
            sim.process.send_signal(signal.SIGSTOP)
            time.sleep(3.5)
            sim.process.send_signal(signal.SIGCONT)
            size = log.stat().st_size
            gcs.wait_until("the log grows", lambda: log.stat().st_size > size)
        gcs.listen(4)
        assert not [text for text in gcs.texts if "stuck thread" in text], gcs.texts
        assert sim.terminate() == 0
    assert sorted(path.name for path in logs.iterdir()) == ["00000001.BIN", "LASTLOG.TXT"]


def pipe_at_a_logs_name(program, folder):
    # Another process puts a pipe where a log was: asked for, it would hold the main loop, and every frame, until
    # something wrote to it.
    logs = Path(folder, "logs")
    logs.mkdir()
    Path(logs, "00000001.BIN").write_bytes(b"log 1")
    os.mkfifo(Path(logs, "00000002.BIN"))
    Path(logs, "LASTLOG.TXT").write_bytes(b"2\r\n")
    with Simulator(program, folder) as sim:
        gcs = sim.connect()
        gcs.send("LOG_REQUEST_LIST", end=0xFFFF)
        gcs.listen(1)
        gcs.send("LOG_REQUEST_DATA", id=2, ofs=0, count=0xFFFFFFFF)
        arrivals, end = [], time.monotonic() + 6
        while time.monotonic() < end:
            if gcs.poll():
                arrivals.append(time.monotonic())
        gaps = [later - earlier for earlier, later in zip(arrivals, arrivals[1:])]
        assert len(arrivals) > 100 and max(gaps) < 0.5, f"{len(arrivals)} datagrams, gaps up to {max(gaps, default=6):.1f} s"
        assert sim.terminate() == 0
    assert Path(logs, "00000001.BIN").read_bytes() == b"log 1"


if __name__ == "__main__":
    run_cases(whole_process_stalled, pipe_at_a_logs_name)
