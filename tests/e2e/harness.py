"""Runs kelvrin-sim as a real process, and talks to it as a ground station and as the water around it.

A process that imports this ends on SIGTERM, SIGHUP and Ctrl-C alike: each context that started a process or mounted a
disk ends or unmounts it on the way out, and no later signal cuts that short. The processes that it starts end with it,
however it ends.
"""
import argparse
import collections
import ctypes
import fcntl
import os
import random
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import protocol

PATIENCE_S = 60  # generous, for a loaded machine: every wait ends as soon as its condition holds
# The command, if any, that runs a program built for another processor, such as "qemu-arm -L /usr/arm-linux-gnueabihf".
EMULATOR = os.environ.get("KELVRIN_EMULATOR", "").split()
ACCEPTED = 0


# Ctrl-C reaches a test and the CTest that runs it together, and CTest's end then sends the test SIGTERM as well.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)


def _unwind(number, _):
    # Once: a second signal must not cut short the ending of what the first one ends.
    for other in ENDING_SIGNALS:
        signal.signal(other, signal.SIG_IGN)
    if number == signal.SIGINT:
        raise KeyboardInterrupt  # which ends the process as SIGINT does, once it has unwound
    raise SystemExit(128 + number)


def end_with_parent():
    """Has the kernel send this process SIGTERM when the one that started it ends."""
    if LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_PDEATHSIG")


def ending_with_this_process():
    """For Popen's preexec_fn: the child ends when this process does, even killed. A signal to this process's group
    reaches a child in a session of its own no more than one sent to this process alone."""
    parent = os.getpid()

    def arrange():
        end_with_parent()
        if os.getppid() != parent:  # this process ended before the child asked
            os.kill(os.getpid(), signal.SIGTERM)

    return arrange


for _number in ENDING_SIGNALS:
    signal.signal(_number, _unwind)


def _interrupted_quietly(kind, value, traceback):
    """Ctrl-C is no fault of the test, so the place where it came is not printed. Python still ends the process as
    SIGINT does once this returns."""
    if not issubclass(kind, KeyboardInterrupt):
        sys.__excepthook__(kind, value, traceback)


sys.excepthook = _interrupted_quietly
# CTest, when it is ended, leaves its tests running on their own. A test that it started ends with it; one started
# from a shell does not, so that nohup keeps it going.
if Path(f"/proc/{os.getppid()}/comm").read_text().strip() == "ctest":
    end_with_parent()


def command_of(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
    except (FileNotFoundError, ProcessLookupError):
        return ""


def parents_of_all():
    """Each process's parent, by id, as /proc shows them in one pass."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parents[int(entry.name)] = int((entry / "stat").read_text().rpartition(")")[2].split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
    return parents


def descendants(ancestor, parents=None):
    """Each process under it, by id, with its command line. Given `parents`, a pass of parents_of_all, it is the tree of
    that moment: one pass for several ancestors tells how they stood together, where a loaded machine spends seconds on
    each pass and the tree changes in between."""
    parents = parents_of_all() if parents is None else parents
    found, frontier = {}, [ancestor]
    while frontier:
        parent = frontier.pop()
        for pid, its_parent in parents.items():
            if its_parent == parent and pid not in found:
                found[pid] = command_of(pid)
                frontier.append(pid)
    return found


def run_cases(*cases):
    """The main program of a test file: FILE KELVRIN_SIM [CASE]. Each case gets the program and an empty folder."""
    program, *chosen = sys.argv[1:]
    by_name = {case.__name__: case for case in cases}
    for name in chosen or by_name:
        with tempfile.TemporaryDirectory() as folder:
            by_name[name](program, folder)


PORTS_SETTING = "KELVRIN_TEST_PORTS"
# Below the kernel's ephemeral range (32768 and up by default): a port chosen there could be taken, between its probe
# and the vehicle's bind, by the socket that a ground station of another test connects from, and the vehicle's first
# sender would then be that station.
DEFAULT_PORTS = range(20000, 32768)
LOWEST_PORT = 1024
PORTS_HELP = (f"the ports of 127.0.0.1, FIRST-LAST, on which the vehicles take their links and control ports, each "
              f"one that is free: {DEFAULT_PORTS[0]}-{DEFAULT_PORTS[-1]} unless {PORTS_SETTING} says otherwise. They "
              "stay below the kernel's ephemeral ports, from which a station's own socket could take one first")


def ephemeral_start():
    return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])


def port_range(text):
    """FIRST-LAST as a range, refused with a reason if it is not one of ports from 1024 to below the ephemeral range."""
    first, dash, last = text.partition("-")
    if not (dash and first.isdigit() and last.isdigit() and LOWEST_PORT <= int(first) <= int(last)):
        raise ValueError(f"ports are FIRST-LAST, from {LOWEST_PORT} up, such as 24000-24999, not {text!r}")
    if int(last) >= ephemeral_start():
        raise ValueError(f"{text} reaches the kernel's ephemeral ports, which start at {ephemeral_start()}")
    return range(int(first), int(last) + 1)


def chosen_ports():
    text = os.environ.get(PORTS_SETTING)
    if text is None:
        return range(DEFAULT_PORTS.start, min(DEFAULT_PORTS.stop, ephemeral_start()))
    try:
        return port_range(text)
    except ValueError as error:
        raise SystemExit(f"{PORTS_SETTING}: {error}") from None


def script_arguments(parser):
    """Parses a script's command line with its --ports option, which then holds for all that the script runs."""

    def ports(text):
        try:
            port_range(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
        return text

    parser.add_argument("--ports", metavar="FIRST-LAST", type=ports, help=PORTS_HELP)
    given = parser.parse_args()
    # A program that is not there, as before the first build, is a usage error and no traceback.
    program = getattr(given, "program", None)
    if program is not None and not (Path(program).is_file() and os.access(program, os.X_OK)):
        parser.error(f"there is no program to run at {program}: build it first")
    if given.ports:
        os.environ[PORTS_SETTING] = given.ports
    if (text := os.environ.get(PORTS_SETTING)) is not None:
        try:
            port_range(text)
        except ValueError as error:
            parser.error(f"{PORTS_SETTING}: {error}")
    return given


def free_port(kind=socket.SOCK_DGRAM):
    return free_ports(1, kind)[0]


def free_ports(count, kind=socket.SOCK_DGRAM):
    """As many different ports, each free as it was chosen: the probes stay open until all are, or two could be one."""
    return free_ports_of([kind] * count)


def free_ports_of(kinds, excluding=()):
    """A different port for each kind of socket in `kinds`, none of those `excluding`, each free for its kind as it
    was chosen."""
    probes = []
    try:
        while len(probes) < len(kinds):
            probe = bound_socket(kinds[len(probes)])
            if probe.getsockname()[1] in [*excluding, *(other.getsockname()[1] for other in probes)]:
                probe.close()  # one port must not serve two links, even if the other is of another kind
            else:
                probes.append(probe)
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


class Port:
    """A further port of 127.0.0.1 for a vehicle to bind, in an argument that `form` makes of its number, such as
    Port("udpin:127.0.0.1:{}") or Port("tcp:127.0.0.1:{}", socket.SOCK_STREAM). The harness chooses it, free, at each
    start along with the vehicle's link and control port, and starts the vehicle again on others when it finds one of
    them taken. `number` is the port of the start that holds them all."""

    def __init__(self, form, kind=socket.SOCK_DGRAM):
        self.form, self.kind, self.number = form, kind, None

    def __str__(self):
        return self.form.format(self.number)


def bound_socket(kind=socket.SOCK_DGRAM):
    """A socket of 127.0.0.1 bound to a chosen port that was free."""
    ports = chosen_ports()
    for port in random.sample(ports, len(ports)):
        probe = socket.socket(socket.AF_INET, kind)
        try:
            probe.bind(("127.0.0.1", port))
            return probe
        except OSError:
            probe.close()
    raise AssertionError(f"no port of {ports[0]}-{ports[-1]} ({PORTS_SETTING}) is free")


def udp_socket_to(port):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    udp.connect(("127.0.0.1", port))
    return udp


def upload_waypoints(gcs, latitudes):
    """A mission of a home and one waypoint a latitude, in 1e-7 degrees, acknowledged whole."""
    gcs.request("MISSION_COUNT", {"count": len(latitudes) + 1}, "MISSION_REQUEST", lambda m: m.seq == 0)
    for seq, latitude in enumerate([0, *latitudes]):
        item = {"seq": seq, "command": 16, "frame": 3, "x": latitude}
        if seq < len(latitudes):
            gcs.request("MISSION_ITEM_INT", item, "MISSION_REQUEST", lambda m: m.seq == seq + 1)
        else:
            gcs.request("MISSION_ITEM_INT", item, "MISSION_ACK", lambda m: m.type == ACCEPTED)


class Terminal:
    """A serial device: the vehicle opens `path`, and the test is at the far end."""

    def __init__(self):
        self.far_end, self._near_end = os.openpty()
        self.path = os.ttyname(self._near_end)

    def baud(self):
        tcgets2 = 0x802C542A  # unlike tcgetattr, it can tell any rate
        return int.from_bytes(fcntl.ioctl(self._near_end, tcgets2, bytes(44))[40:], sys.byteorder)

    def write(self, data):
        os.write(self.far_end, data)

    def read(self):
        data = b""
        while select.select([self.far_end], [], [], 0)[0]:
            data += os.read(self.far_end, 65536)
        return data


TCP_LISTEN = 0x0A  # the state of a listening socket in /proc/net/tcp


def ports_of(pid, kind=socket.SOCK_DGRAM):
    """The ports of 127.0.0.1 that the process's sockets of that kind are bound to, and for TCP listen on."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except (FileNotFoundError, ProcessLookupError):
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[len("socket:[") : -1]))
    ports = set()
    table = "tcp" if kind == socket.SOCK_STREAM else "udp"
    for line in Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
        fields = line.split()
        address, _, port = fields[1].partition(":")
        listening = kind != socket.SOCK_STREAM or int(fields[3], 16) == TCP_LISTEN
        if int(fields[9]) in inodes and address == "0100007F" and listening:
            ports.add(int(port, 16))
    return ports


# Another test's probe may find a port free in the moment before this vehicle binds it, and that test's vehicle then
# takes it. Each start on ports that turn out taken is followed by one on others.
STARTS_ON_TAKEN_PORTS = 10


def start_on_free_ports(start, stop, further=()):
    """Calls `start(link_port, control_port)` on ports free a moment ago, with a number chosen for each of the `further`
    ports, and `stop()` and again on others for as long as it answers that the vehicle found one of them taken. Returns
    the link and control ports of the start that holds them all."""
    for _ in range(STARTS_ON_TAKEN_PORTS):
        link_port, control_port = free_ports(2)
        numbers = free_ports_of([port.kind for port in further], excluding=(link_port, control_port))
        for port, number in zip(further, numbers):
            port.number = number
        if start(link_port, control_port):
            return [link_port, control_port]
        stop()
    raise AssertionError(f"the vehicle found its ports taken {STARTS_ON_TAKEN_PORTS} times in a row")


def holds_its_ports(link_port, control_port, printed, ended, pids, further=()):
    """Waits until a vehicle just started has bound its link's, its control and its `further` ports, and says so, or
    says that it found one of them taken. `printed()` is what it has printed since it started, `ended()` whether it
    has ended and `pids()` the processes that would hold the ports. A link port of None is one that the vehicle was not
    given. A start that ends before, or that waits for a TCP client first, is left to the test to judge."""
    refusals = [b"KELVRIN_SIM_PORT: Address already in use\n"]
    ports = {(control_port, socket.SOCK_DGRAM)}
    links = [(link_port, socket.SOCK_DGRAM)] if link_port is not None else []
    for number, kind in links + [(port.number, port.kind) for port in further]:
        refusals.append(f"bind failed on 127.0.0.1 port {number} - Address already in use\n".encode())
        ports.add((number, kind))
    deadline = time.monotonic() + PATIENCE_S
    while True:
        text = printed()
        if any(refusal in text for refusal in refusals):
            return False
        if ended():
            return True
        try:
            if any(all(number in ports_of(pid, kind) for number, kind in ports) for pid in pids()):
                return True
        except (FileNotFoundError, ProcessLookupError):  # it has just ended
            continue
        if b"Waiting for connection on " in text:
            return True
        assert time.monotonic() < deadline, "the vehicle bound neither its ports nor said why"
        time.sleep(0.02)


class Simulator:
    """The process, with its storage and logs in `folder`. Its first network link is at `link_port`, and the water
    answers at `control_port`; an argument that is a Port gives it another port of its own. Standard output shares the
    console's file with standard error, unless `output` names a file of its own. It is started again on other ports
    when another process takes one of its ports first."""

    def __init__(self, program, folder, *arguments, defaults=None, output=None):
        self._console = Path(folder, "console.txt")
        self._output = Path(output or self._console)
        command = [*EMULATOR, os.path.abspath(program), "-s", folder, "-l", f"{folder}/logs", "-M", f"{folder}/modules"]
        if defaults:
            Path(folder, "defaults.txt").write_text("\n".join(defaults))
            arguments += ("--defaults", f"{folder}/defaults.txt")
        further = [argument for argument in arguments if isinstance(argument, Port)]

        def start(link_port, control_port):
            self.link_port, self.control_port = link_port, control_port
            self._start(command + ["-C", f"udpin:127.0.0.1:{link_port}", *map(str, arguments)], folder)
            return self._holds_its_ports(further)

        def stop():
            self.process.kill()
            self.process.wait()

        # Until __init__ returns, no `with` will call __exit__: a start that fails or is interrupted, as by the SIGTERM
        # of a cancelled run, ends the process here, or it would outlive the test.
        try:
            start_on_free_ports(start, stop, further)
            self._control = udp_socket_to(self.control_port)
            self._control.settimeout(PATIENCE_S)
        except BaseException:
            if hasattr(self, "process"):
                stop()
            raise

    def _start(self, command, folder):
        self._console_start = self._console.stat().st_size if self._console.exists() else 0
        self._output_start = self._output.stat().st_size if self._output.exists() else 0
        variables = os.environ | {"KELVRIN_SIM_PORT": str(self.control_port)}
        with self._console.open("ab") as console, self._output.open("ab") as standard_output:
            self.process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=standard_output,
                                            stderr=console, env=variables, preexec_fn=ending_with_this_process())

    def _holds_its_ports(self, further):
        def printed():
            text = self._console.read_bytes()[self._console_start :]
            return text + (self._output.read_bytes()[self._output_start :] if self._output != self._console else b"")

        return holds_its_ports(self.link_port, self.control_port, printed, lambda: self.process.poll() is not None,
                               lambda: [self.process.pid], further)

    def __enter__(self):
        return self

    def __exit__(self, failure, *_):
        self.process.kill()
        self.process.wait()
        self._control.close()
        if failure:
            # The console carries MAVLink frames too.
            lines = self._console.read_bytes().split(b"\n")
            print(b"\n".join(line for line in lines if line.isascii())[-6000:].decode())

    def _ask(self, line):
        self._control.send(line.encode())
        return self._control.recv(2000).decode().strip()

    def truth(self):
        return {key: float(value) for key, value in (pair.split("=") for pair in self._ask("get").split())}

    def pulses(self, first, last):
        truth = self.truth()
        return [truth[f"pwm{output}"] for output in range(first, last + 1)]

    def set(self, key, value):
        assert (answer := self._ask(f"set {key} {value}")) == "ok", answer

    def connect(self, port=None, **options):
        """A ground station on the first link, or on another port, once the vehicle is ready."""
        gcs = GroundStation(port or self.link_port, **options)
        gcs.wait_for_text("Morvane Ready")
        return gcs

    def terminate(self):
        """Stops it as a service manager would, and gives its exit status."""
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(PATIENCE_S)

    def console(self):
        return self._console.read_bytes()

    def outputs_are_off(self):
        return self.console().rpartition(b"sim: PWM outputs ")[2].startswith(b"off")


class GroundStation:
    """While it waits for anything, it keeps up its heartbeat and the joystick stream."""

    def __init__(self, port, source=(255, 190), version=2, on_text=lambda text: None):
        self.source, self.version = source, version
        self.signing_key, self.signing_time = None, 0
        self.joystick = None  # the fields of MANUAL_CONTROL, or None for silence
        self.silent = False  # without even a heartbeat
        self.latest = {}
        self.texts = []
        self.received = collections.deque(maxlen=20000)
        self.datagrams = collections.deque(maxlen=20000)
        self._on_text = on_text
        self._socket = udp_socket_to(port)
        self._socket.settimeout(0.005)
        self._sequence = 0
        self._due = {"HEARTBEAT": 0, "MANUAL_CONTROL": 0}

    def send(self, name, **fields):
        """Returns the frame."""
        if "target_system" in protocol.BY_NAME[name][4]:
            fields = {"target_system": 1} | fields
        self._sequence = (self._sequence + 1) % 256
        self.signing_time += 1
        signing = self.signing_key and (self.signing_key, 0, self.signing_time)
        return self.send_raw(protocol.encode(name, fields, self._sequence, self.source, self.version, signing))

    def send_raw(self, frame):
        try:
            self._socket.send(frame)
        except ConnectionRefusedError:
            pass  # the vehicle has not opened its port yet
        return frame

    def _send_every(self, period_s, name, **fields):
        if not self.silent and time.monotonic() >= self._due[name]:
            self._due[name] = time.monotonic() + period_s
            self.send(name, **fields)

    def poll(self):
        """Sends what is due, and returns the messages of one datagram."""
        self._send_every(0.2 if self.latest else 0.01, "HEARTBEAT", type=6, autopilot=8, mavlink_version=3)
        if self.joystick is not None:
            self._send_every(0.04, "MANUAL_CONTROL", target=1, **self.joystick)
        try:
            self.datagrams.append(self._socket.recv(65536))
        except (TimeoutError, ConnectionRefusedError):
            return []
        messages = list(protocol.decode(self.datagrams[-1]))
        for message in messages:
            self.received.append(message)
            self.latest[message.name] = message
            if message.name == "STATUSTEXT":
                self.texts.append(protocol.text_of(message.text))
                self._on_text(self.texts[-1])
        return messages

    def wait_until(self, what, condition):
        deadline, next_look = time.monotonic() + PATIENCE_S, 0
        while True:
            if time.monotonic() >= next_look:
                if condition():
                    return
                next_look = time.monotonic() + 0.02
            assert time.monotonic() < deadline, f"gave up waiting until {what}; last heard {self.texts[-8:]}"
            self.poll()

    def wait_for_text(self, text):
        self.wait_until(f"it says {text!r}", lambda: text in self.texts)

    def listen(self, duration_s):
        end, messages = time.monotonic() + duration_s, []
        while time.monotonic() < end:
            messages += self.poll()
        return messages

    def request(self, name, fields, answer, matches=lambda message: True):
        """Sends a message, and again each second, until a matching answer comes."""
        for _ in range(PATIENCE_S):
            self.send(name, **fields)
            end = time.monotonic() + 1
            while time.monotonic() < end:
                for message in self.poll():
                    if message.name == answer and matches(message):
                        return message
        raise AssertionError(f"no {answer} for {name} {fields}")

    def catch_up(self):
        """Returns once the vehicle has handled all that was sent to it, and its prompt answers have arrived."""
        stamp = time.monotonic_ns()
        self.request("TIMESYNC", {"ts1": stamp}, "TIMESYNC", lambda answer: answer.ts1 == stamp)

    def command(self, number, *parameters):
        fields = {"command": number} | {f"param{i}": value for i, value in enumerate(parameters, 1)}
        return self.request("COMMAND_LONG", fields, "COMMAND_ACK", lambda ack: ack.command == number).result

    def get_parameter(self, name):
        fields = {"param_id": name.encode(), "param_index": -1}
        answer = self.request("PARAM_REQUEST_READ", fields, "PARAM_VALUE", lambda m: protocol.text_of(m.param_id) == name)
        return answer.param_value

    def set_parameter(self, name, value):
        def confirms(message):
            return protocol.text_of(message.param_id) == name and abs(message.param_value - value) < 1e-4

        self.request("PARAM_SET", {"param_id": name.encode(), "param_value": value}, "PARAM_VALUE", confirms)

    def download_parameters(self):
        count = self.request("PARAM_REQUEST_LIST", {}, "PARAM_VALUE", lambda m: m.param_index < 65535).param_count
        by_index = {}
        while batch := [m for m in self.listen(0.5) if m.name == "PARAM_VALUE" and m.param_index < count]:
            by_index |= {message.param_index: message for message in batch}
        for index in set(range(count)) - set(by_index):
            by_index[index] = self.request("PARAM_REQUEST_READ", {"param_index": index}, "PARAM_VALUE",
                                           lambda m: m.param_index == index)
        parameters = {protocol.text_of(m.param_id): m.param_value for _, m in sorted(by_index.items())}
        assert len(parameters) == count, "two parameters share a name"
        return parameters

    def download_newest_log(self):
        entry = self.request("LOG_REQUEST_LIST", {"end": 0xFFFF}, "LOG_ENTRY", lambda m: m.id == m.last_log_num)
        log = bytearray()

        def take(message):
            if message.name == "LOG_DATA" and message.ofs == len(log):
                log.extend(message.data[: message.count])

        # After a lost datagram the rest of the burst is of no use, and it is asked for again.
        while len(log) < entry.size:
            self.send("LOG_REQUEST_END")
            fields = {"id": entry.id, "ofs": len(log), "count": entry.size - len(log)}
            take(self.request("LOG_REQUEST_DATA", fields, "LOG_DATA", lambda m: m.ofs == len(log)))
            size = None
            while size != len(log):
                size = len(log)
                for message in self.listen(0.3):
                    take(message)
        self.send("LOG_REQUEST_END")
        return bytes(log)
