#!/usr/bin/env python3
"""What the process stores and prints, and how each signal ends it: process.py KELVRIN_SIM [CASE]"""
import collections
import re
import resource
import signal
import socket
import struct
from pathlib import Path

import protocol
from harness import ACCEPTED, EMULATOR, PATIENCE_S, GroundStation, Port, Simulator, Terminal, run_cases

ARM_COMMAND, ARMED_FLAG = 400, 128
KERNEL_FIRST_REAL_TIME_SIGNAL = 32
AT_REST = {"x": 0, "y": 0, "z": 500, "r": 0, "buttons": 0}

INT8, INT16, INT32, FLOAT, VECTOR = 1, 2, 3, 4, 5
VALUE_LAYOUTS = {INT8: "<b", INT16: "<h", INT32: "<i", FLOAT: "<f", VECTOR: "<3f"}
AREA_HEADER, SENTINEL = bytes([0x50, 0x41, 6, 0]), struct.pack("<I", 0x003FFFFF)


def record(key, element, kind, value):
    header = key & 0xFF | kind << 8 | key >> 8 << 13 | element << 14
    return struct.pack("<I", header) + struct.pack(VALUE_LAYOUTS[kind], value)


def records_of(image):
    offset = len(AREA_HEADER)
    while image[offset : offset + 4] != SENTINEL:
        offset += 4 + struct.calcsize(VALUE_LAYOUTS[image[offset + 1] & 0x1F])
    return image[len(AREA_HEADER) : offset]


def image_with(records):
    """The whole file of a vehicle that has no mission, no fence and no signing key."""
    image = bytearray(16384)
    for offset, data in {0: AREA_HEADER + records + SENTINEL, 1280: struct.pack("<I", 26030),
                         3936: bytes([235, 0, 0, 0, 99])}.items():
        image[offset : offset + len(data)] = data
    return image


def storage_file(program, folder):
    file = Path(folder, "Kelvrin.stg")
    with Simulator(program, folder) as sim:
        sim.connect().wait_for_text("AHRS: EKF3 active")

        # Lines come whole and on time, whether they go through the console's port or straight to standard output.
        assert re.search(rb"(?s)^Raspberry Pi 4 .*\nInit Kelvrin .*erasing EEPROM.*Cal read bad!\n", sim.console())
        assert re.search(rb"(?s)Found a MMC5983 .*Morvane Ready", sim.console())
        assert sim.terminate() == 0

    # After the format's version comes what the vehicle has saved of its own accord, such as its sensors' identities.
    fresh = records_of(file.read_bytes())
    assert fresh.startswith(record(0, 0, INT16, 1))
    assert file.read_bytes() == image_with(fresh)

    with Simulator(program, folder) as sim:
        gcs = sim.connect()
        for name, value in [("FS_LEAK_ENABLE", 2), ("SYSID_MYGCS", 255), ("SERIAL5_BAUD", 115200),
                            ("SURFACE_DEPTH", -12.5), ("FS_LEAK_ENABLE", 0), ("PILOT_SPEED_DN", 60)]:
            gcs.send("PARAM_SET", param_id=name.encode(), param_value=value)
        gcs.catch_up()
        assert sim.terminate() == 0

    # A default gets no record, and a second change overwrites the first.
    appended = record(141, 0, INT8, 0) + record(23, 10, INT32, 115200)
    appended += record(175, 0, FLOAT, -12.5) + record(239, 0, INT16, 60)
    assert file.read_bytes() == image_with(fresh + appended), records_of(file.read_bytes())[len(fresh) :].hex(" ")


def configuration_error(program, folder):
    defaults = ["AHRS_EKF_TYPE 1"]
    with Simulator(program, folder, defaults=defaults) as sim:
        gcs = GroundStation(sim.link_port)
        gcs.wait_for_text("Config error: EKF1 not available")
        gcs.send("PARAM_SET", param_id=b"AHRS_EKF_TYPE", param_value=3)
        gcs.catch_up()
        assert sim.terminate() == 0 and sim.outputs_are_off()

    with Simulator(program, folder, defaults=defaults) as sim:
        sim.connect().wait_for_text("AHRS: EKF3 active")


def waiting_for_a_client(program, folder):
    for slot in "-A", "-D":  # before the vehicle starts, and in the middle of its start
        port = Port("tcp:127.0.0.1:{}:wait", socket.SOCK_STREAM)
        with Simulator(program, folder, slot, port) as sim:
            address = f"127.0.0.1:{port.number}"
            GroundStation(sim.link_port).wait_until(
                "it waits", lambda: f"Waiting for connection on {address} ".encode() in sim.console())
            assert sim.terminate() == 0 and sim.outputs_are_off()


def armed_with_thrust(sim):
    """A ground station that keeps the joystick pushed ahead, once the thrusters push."""
    gcs = sim.connect()
    gcs.wait_for_text("AHRS: EKF3 active")
    gcs.joystick = AT_REST
    gcs.listen(0.2)
    assert gcs.command(ARM_COMMAND, 1) == ACCEPTED
    gcs.wait_until("it is armed", lambda: gcs.latest["HEARTBEAT"].base_mode & ARMED_FLAG)
    gcs.joystick = AT_REST | {"x": 1000}
    gcs.wait_until("the thrusters push", lambda: all(1000 <= pulse <= 2000 for pulse in sim.pulses(1, 6))
                   and max(abs(pulse - 1500) for pulse in sim.pulses(1, 6)) > 100)
    return gcs


def signalled(program, folder, number):
    """The exit status of an armed vehicle with its thrusters pushing, sent a signal from outside, and whether the
    simulated chip's last word was that its outputs are off with the line disabled and nothing programmed."""
    with Simulator(program, folder) as sim:
        gcs = armed_with_thrust(sim)
        sim.process.send_signal(number)
        gcs.wait_until("it has ended", lambda: sim.process.poll() is not None)
        return sim.process.returncode, sim.console().rpartition(b"sim: PWM outputs ")[2].startswith(b"off\n")


def stopping_signals(program, folder):
    # A lost terminal and the other signals that would end it all stop the vehicle as SIGTERM does, the real-time ones
    # too. SIGTERM, SIGINT and SIGHUP are wanted stops, with status 0; the others then end it as they would have, so
    # that a service manager starts it again.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    assert signalled(program, folder, signal.SIGHUP) == (0, True)
    numbers = [signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU,
               signal.SIGPWR, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGSTKFLT,
               signal.SIGRTMIN, (signal.SIGRTMIN + signal.SIGRTMAX) // 2, signal.SIGRTMAX]
    if EMULATOR:
        # qemu-user keeps the host's first two real-time signals for itself and hands the guest the others, two below
        # their own numbers: the host's SIGRTMIN ends the emulator, and nothing from outside reaches the guest's
        # SIGRTMAX. The middle one still arrives as a real-time signal.
        numbers = [number for number in numbers if number not in (signal.SIGRTMIN, signal.SIGRTMAX)]
    else:
        # The kernel's first real-time signal, which the C library keeps for its threads and claims only when it needs
        # it.
        numbers.append(KERNEL_FIRST_REAL_TIME_SIGNAL)
    for number in numbers:
        assert signalled(program, folder, number) == (-number, True), number


def started_under_nohup(program, folder):
    # Started with SIGHUP ignored, it goes on diving when the session that started it hangs up.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    usual = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        sim = Simulator(program, folder)
    finally:
        signal.signal(signal.SIGHUP, usual)
    with sim:
        gcs = armed_with_thrust(sim)
        sim.process.send_signal(signal.SIGHUP)
        gcs.listen(2)
        assert sim.process.poll() is None
        assert max(abs(pulse - 1500) for pulse in sim.pulses(1, 6)) > 100

        gcs.set_parameter("SCR_USER3", 5)
        sim.process.send_signal(signal.SIGUSR1)
        gcs.wait_until("it has ended", lambda: sim.process.poll() is not None)
        assert sim.process.returncode == -signal.SIGUSR1 and sim.outputs_are_off()

    with Simulator(program, folder) as sim:
        assert sim.connect().get_parameter("SCR_USER3") == 5


def signals_of(pid, kind):
    """The signals that /proc says the process ignores ("SigIgn") or handles ("SigCgt")."""
    line = next(line for line in Path(f"/proc/{pid}/status").read_text().splitlines() if line.startswith(kind + ":"))
    mask = int(line.split()[1], 16)
    return {number for number in range(1, 65) if mask >> (number - 1) & 1}


def started_with_stops_ignored(program, folder):
    # A parent that ignores SIGTERM, SIGINT and SIGQUIT passes that on. SIGTERM, a service manager's stop before its
    # SIGKILL, still stops the vehicle in order; Ctrl-C and SIGQUIT so started stay ignored.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    ignored = (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT)
    usual = {number: signal.signal(number, signal.SIG_IGN) for number in ignored}
    try:
        sim = Simulator(program, folder)
    finally:
        for number, action in usual.items():
            signal.signal(number, action)
    with sim:
        gcs = armed_with_thrust(sim)
        if not EMULATOR:  # an emulator's process has signal actions of its own, not the program's
            assert {signal.SIGINT, signal.SIGQUIT} <= signals_of(sim.process.pid, "SigIgn")
        for number in signal.SIGINT, signal.SIGQUIT:
            sim.process.send_signal(number)
        gcs.listen(2)
        assert sim.process.poll() is None
        assert max(abs(pulse - 1500) for pulse in sim.pulses(1, 6)) > 100

        gcs.set_parameter("SCR_USER3", 6)
        sim.process.send_signal(signal.SIGTERM)
        gcs.wait_until("it has ended", lambda: sim.process.poll() is not None)
        assert sim.process.returncode == 0 and sim.outputs_are_off()

    with Simulator(program, folder) as sim:
        assert sim.connect().get_parameter("SCR_USER3") == 6

def crash_signals(program, folder):
    # Each ends it as it would have, after the outputs have stopped.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    for number in signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT, signal.SIGSYS, \
                  signal.SIGTRAP:
        assert signalled(program, folder, number) == (-number, True), number


def listing(folder):
    return {path.name: path.read_bytes() for path in sorted(Path(folder).iterdir())}


def log_begun(logs, number):
    """The log is made, holds its first bytes and is the last that LASTLOG.TXT names. A log is made before it is named,
    and a stop in between would leave it unnamed."""
    log, note = Path(logs, f"{number:08}.BIN"), Path(logs, "LASTLOG.TXT")
    try:
        return note.read_bytes() == f"{number}\r\n".encode() and log.stat().st_size > 0
    except FileNotFoundError:
        return False


def shared_log_folder(program, folder):
    # Two vehicles of their own storage on one log folder: the second refuses to start, and leaves the first one's
    # numbering and logs as they were, since it would have numbered its log from LASTLOG.TXT, and its clean-up and erase
    # would have removed them.
    logs, elsewhere = Path(folder, "logs"), Path(folder, "elsewhere")
    elsewhere.mkdir()
    logging = ["LOG_DISARMED 1", "LOG_FILE_MB_FREE 1"]
    with Simulator(program, folder, "-s", Path(folder, "first"), defaults=logging) as first:
        first.connect().wait_until("a log is written", lambda: log_begun(logs, 1))
        assert first.terminate() == 0
    before = listing(logs)
    assert before["LASTLOG.TXT"] == b"1\r\n" and len(before["00000001.BIN"]) > 0, sorted(before)

    with Simulator(program, folder, "-s", Path(folder, "first"), defaults=["LOG_FILE_MB_FREE 1"]) as first:
        first.connect()
        with Simulator(program, elsewhere, "-s", Path(folder, "second"), "-l", logs, defaults=logging) as second:
            assert second.process.wait(PATIENCE_S) == 1
            assert f"Log folder {logs} is in use by another vehicle\n".encode() in second.console()
        assert listing(logs) == before
        assert first.terminate() == 0
    assert listing(logs) == before

    # The lock went with the first vehicle.
    with Simulator(program, elsewhere, "-s", Path(folder, "second"), "-l", logs, defaults=logging) as second:
        second.connect().wait_until("its log is written", lambda: log_begun(logs, 2))
        assert second.terminate() == 0
    assert Path(logs, "LASTLOG.TXT").read_bytes() == b"2\r\n"
    assert Path(logs, "00000001.BIN").read_bytes() == before["00000001.BIN"]


def sbp_frame(kind, payload, good=True):
    body = struct.pack("<HHB", kind, 0x42, len(payload)) + payload
    crc = 0
    for byte in body:
        crc ^= byte << 8
        for _ in range(8):
            crc = (crc << 1 ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return b"\x55" + body + struct.pack("<H", crc if good else crc ^ 0xFFFF)


def whole_frames(data):
    """The frames that make up the bytes, each checked as far as the table knows it, or an error at the first stray
    byte. Only the last frame may be cut short, by the end of the process."""
    frames, offset = [], 0
    while offset < len(data):
        start = data[offset]
        assert start in (0xFD, 0xFE), f"stray bytes at {offset} of {len(data)}: {data[offset : offset + 60]!r}"
        length = data[offset + 1] + (8 if start == 0xFE else 12 + 13 * (data[offset + 2] & 1))
        if offset + length > len(data):
            break
        frames += list(protocol.decode(data[offset : offset + length]))
        offset += length
    return frames


def console_port(program, folder):
    # A hostile receiver makes its driver print a line for every frame, while the console is a ground station's link.
    receiver = Terminal()
    bad_frames = sbp_frame(0x0201, bytes(34), good=False) * 20
    link = Path(folder, "link.bin")
    with Simulator(program, folder, "-B", receiver.path, defaults=["GPS_TYPE 8"], output=link) as sim:
        gcs = GroundStation(sim.link_port)
        gcs.wait_until("the SBP driver starts", lambda: (receiver.write(sbp_frame(0xFFFF, bytes(4))) or
                                                         b"SBP Driver Initialized" in sim.console()))
        gcs.wait_until("the receiver floods the console", lambda: receiver.write(bad_frames) or
                       sim.console().count(b"CRC Error Occurred!\n") >= 200)
        gcs.listen(1)
        assert sim.terminate() == 0

    # Before its first frame the link hears only what was printed before the vehicle set up its ports, and then the
    # wake-up call for a radio. From the first frame on it hears nothing but whole frames.
    data = link.read_bytes()
    first_frame = min(data.find(start) % (len(data) + 1) for start in (b"\xfd", b"\xfe"))
    assert data.startswith(b"Raspberry Pi 4 ") and data[:first_frame].endswith(b"\n0 0 0 "), data[:first_frame]
    names = collections.Counter(frame.name for frame in whole_frames(data[first_frame:]))
    assert names["HEARTBEAT"] >= 3 and names["STATUSTEXT"] >= 1 and names["ATTITUDE"] >= 10, names
    text = sim.console()
    assert re.search(rb"\nInit Kelvrin .*\nFound a MMC5983 [^\n]*\n", text, re.S), text[-3000:]
    reports = [line for line in text.split(b"\n") if b"CRC Error" in line]
    assert len(reports) >= 200 and all(re.fullmatch(rb"report_crc_error:\d+: CRC Error Occurred!", line)
                                       for line in reports), reports[:20]

    # A console that carries no MAVLink shows the text as it always has.
    console = Path(folder, "console.bin")
    with Simulator(program, folder, defaults=["SERIAL0_PROTOCOL -1"], output=console) as sim:
        sim.connect().wait_for_text("AHRS: EKF3 active")
        assert sim.terminate() == 0
    printed = console.read_bytes()
    assert re.search(rb"\nCal read bad!\n.*\nFound a MMC5983 [^\n]*\n", printed, re.S), printed
    assert printed.isascii(), printed


if __name__ == "__main__":
    run_cases(storage_file, configuration_error, waiting_for_a_client, stopping_signals, started_under_nohup,
              started_with_stops_ignored, crash_signals, shared_log_folder, console_port)
