#!/usr/bin/env python3
"""The end-to-end scripts as their user runs them: scripts.py KELVRIN_SIM [CASE]

On a machine where ports are assigned, --ports or KELVRIN_TEST_PORTS gives a script the ports of 127.0.0.1 that its
vehicles may take, and they take no other.
"""
import os
import random
import subprocess
import sys
import time
from pathlib import Path

from harness import PATIENCE_S, descendants, ending_with_this_process, run_cases

HERE = Path(__file__).resolve().parent
BLOCK = 16
SOCKET_TABLES = ["/proc/net/udp", "/proc/net/tcp"]


def local_ports():
    """The local port of each socket of this network namespace, by inode."""
    ports = {}
    for table in SOCKET_TABLES:
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            ports[int(fields[9])] = int(fields[1].rpartition(":")[2], 16)
    return ports


def vehicles_under(ancestor):
    return [pid for pid, command in descendants(ancestor).items() if command.split(" ")[0].endswith("/kelvrin-sim")]


def ports_of(pid):
    """The ports that the process's sockets are bound to."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        target = os.readlink(fd)
        if target.startswith("socket:["):
            inodes.add(int(target[len("socket:[") : -1]))
    return {port for inode, port in local_ports().items() if inode in inodes}


def ports_taken_by(command, **variables):
    """Runs the script, and gives the ports that its vehicles were bound to while it ran."""
    taken = set()
    with subprocess.Popen(command, env=os.environ | variables, stdout=subprocess.DEVNULL,
                          preexec_fn=ending_with_this_process()) as script:
        deadline = time.monotonic() + 5 * PATIENCE_S
        while script.poll() is None:
            assert time.monotonic() < deadline, "the script did not end"
            for pid in vehicles_under(script.pid):
                try:
                    taken |= ports_of(pid)
                except (FileNotFoundError, ProcessLookupError):
                    pass
            time.sleep(0.05)
    assert script.returncode == 0, (command, script.returncode)
    return taken


def chosen_ports(program, _):
    """kills.py with one kill starts two vehicles, each on a link port and a control port of its own."""
    for option in (True, False):
        first = random.randrange(20000, 32768 - BLOCK, BLOCK)
        chosen = f"{first}-{first + BLOCK - 1}"
        arguments, variables = (["--ports", chosen], {}) if option else ([], {"KELVRIN_TEST_PORTS": chosen})
        taken = ports_taken_by([sys.executable, "-B", HERE / "kills.py", *arguments, program, "1"], **variables)
        assert len(taken) >= 2 and all(first <= port < first + BLOCK for port in taken), (chosen, sorted(taken))


if __name__ == "__main__":
    run_cases(chosen_ports)
