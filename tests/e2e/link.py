#!/usr/bin/env python3
"""The link itself, as a ground station finds it over UDP and TCP: link.py KELVRIN_SIM [CASE]"""
import collections
import math
import os
import socket
import subprocess
import threading
import time

import ftp
import protocol
from harness import (ACCEPTED, EMULATOR, PATIENCE_S, GroundStation, Port, Simulator, Terminal, bound_socket,
                     ending_with_this_process, holds_its_ports, run_cases, start_on_free_ports, udp_socket_to)

HEARTBEAT, SYS_STATUS, RAW_IMU, ATTITUDE, GLOBAL_POSITION_INT = 0, 1, 27, 30, 33
SERVO_OUTPUT_RAW, VFR_HUD, VIBRATION = 36, 74, 241
GET_MESSAGE_INTERVAL, SET_MESSAGE_INTERVAL = 510, 511
ARM_COMMAND, ARMED_FLAG = 400, 128
AT_REST = {"x": 0, "y": 0, "z": 500, "r": 0, "buttons": 0}
VEHICLE, DEVICE = (1, 1), (2, 1)


def expect_rates(gcs, expected_hz, window_s):
    """A busy host spoils a window now and then, so each rate has to be seen in only one."""
    unseen = dict(expected_hz)
    for _ in range(10):
        arrivals, end = collections.defaultdict(list), time.monotonic() + window_s
        while time.monotonic() < end:
            for message in gcs.poll():
                arrivals[message.msgid].append(time.monotonic())
        rates = {number: (len(times) - 1) / (times[-1] - times[0]) if len(times) > 1 else len(times) / window_s
                 for number, times in arrivals.items()}
        unseen = {number: hz for number, hz in unseen.items() if abs(rates.get(number, 0) - hz) > 0.07 * hz}
        if not unseen:
            return
    raise AssertionError(f"expected {unseen}, but measured {rates}")


def streams(program, folder):
    # No two streams share a rate, so that none can pass for another.
    rates = ["SR1_RAW_SENS 4", "SR1_RC_CHAN 5", "SR1_EXTRA2 8", "SR1_EXTRA3 6"]
    with Simulator(program, folder, defaults=rates) as sim:
        gcs = sim.connect(version=1)
        expect_rates(gcs, {HEARTBEAT: 1, SYS_STATUS: 2, GLOBAL_POSITION_INT: 3, RAW_IMU: 4, SERVO_OUTPUT_RAW: 5,
                           VIBRATION: 6, VFR_HUD: 8, ATTITUDE: 10}, window_s=3)
        assert {(message.version, message.source) for message in gcs.received} == {(1, VEHICLE)}

        gcs.version = 2
        assert gcs.command(SET_MESSAGE_INTERVAL, VFR_HUD, 40_000) == ACCEPTED
        gcs.version = 1
        gcs.received.clear()
        assert gcs.command(SET_MESSAGE_INTERVAL, ATTITUDE, -1) == ACCEPTED
        assert gcs.command(GET_MESSAGE_INTERVAL, VFR_HUD) == ACCEPTED
        assert gcs.latest["MESSAGE_INTERVAL"].interval_us == 40_000
        expect_rates(gcs, {VFR_HUD: 25, ATTITUDE: 0, VIBRATION: 6}, window_s=1.5)

        for number in VFR_HUD, ATTITUDE:
            assert gcs.command(SET_MESSAGE_INTERVAL, number, 0) == ACCEPTED
        expect_rates(gcs, {VFR_HUD: 8, ATTITUDE: 10}, window_s=1.5)
        assert {message.version for message in gcs.received} == {2}, "it went back to version 1"


def parameters(program, folder):
    int8, int16, int32, real32 = 2, 4, 6, 9
    second = Port("udpin:127.0.0.1:{}")
    with Simulator(program, folder, "-D", second, defaults=["THR_DZ 50 @READONLY"]) as sim:
        gcs, onlooker = sim.connect(), GroundStation(second.number, source=(254, 190))
        onlooker.catch_up()
        names = list(gcs.download_parameters())
        assert names[:3] == ["SURFACE_DEPTH", "FORMAT_VERSION", "SYSID_THISMAV"]
        for index in 5, len(names) - 1:
            answer = gcs.request("PARAM_REQUEST_READ", {"param_index": index}, "PARAM_VALUE",
                                 lambda m: m.param_index == index)
            assert (protocol.text_of(answer.param_id), answer.param_count) == (names[index], len(names))

        for name, kind, value in [("FS_TEMP_MAX", int8, 70), ("PILOT_SPEED_UP", int16, 300),
                                  ("FS_PRESS_MAX", int32, 123456), ("FS_PILOT_TIMEOUT", real32, 2.5),
                                  ("COMPASS_OFS_Y", real32, -12.25)]:
            gcs.set_parameter(name, value)
            assert (gcs.get_parameter(name), gcs.latest["PARAM_VALUE"].param_type) == (value, kind)
            onlooker.wait_until(f"the other link hears of {name}", lambda: any(
                m.name == "PARAM_VALUE" and (protocol.text_of(m.param_id), m.param_value) == (name, value)
                for m in onlooker.received))

        gcs.send("PARAM_SET", param_id=b"FS_PILOT_TIMEOUT", param_value=math.nan)
        gcs.send("PARAM_SET", param_id=b"THR_DZ", param_value=80)
        gcs.wait_for_text("Param write denied (THR_DZ)")
        assert (gcs.get_parameter("THR_DZ"), gcs.get_parameter("FS_PILOT_TIMEOUT")) == (50, 2.5)


def is_answered(gcs, frame):
    """Whether the vehicle answers a frame that `time_request` made."""
    gcs.catch_up()
    gcs.received.clear()
    gcs.send_raw(frame)
    gcs.catch_up()
    return any(message.name == "TIMESYNC" and message.ts1 == 77 for message in gcs.received)


def time_request(**options):
    return protocol.encode("TIMESYNC", {"ts1": 77}, source=(255, 191), **options)


def timestamps_signed_with(key, messages):
    for message in messages:
        assert message.signed and message.raw[-6:] == protocol.signature(key, message.raw[:-6]), message
    return [int.from_bytes(message.raw[-12:-6], "little") for message in messages]


def signing(program, folder):
    key, wrong_key = bytes(range(1, 33)), bytes(range(2, 34))
    start, minute = 30_000_000_000_000, 6_000_000
    console_port = Port("udpin:127.0.0.1:{}")
    with Simulator(program, folder, "-A", console_port) as sim:
        gcs, console = sim.connect(), GroundStation(console_port.number, source=(254, 190))
        console.catch_up()
        assert is_answered(gcs, time_request())

        gcs.send("SETUP_SIGNING", target_system=0, secret_key=key, initial_timestamp=start)
        now = start + minute
        gcs.signing_key, gcs.signing_time = key, now
        assert is_answered(gcs, genuine := time_request(signing=(key, 0, now + 10)))
        for fault, frame in {"unsigned": time_request(), "version 1": time_request(version=1), "replayed": genuine,
                             "forged": time_request(signing=(wrong_key, 0, now + 1000)),
                             "older": time_request(signing=(key, 0, now + 9)),
                             "stale on a new link": time_request(signing=(key, 1, now - 2 * minute))}.items():
            assert not is_answered(gcs, frame), fault
        assert is_answered(gcs, time_request(signing=(key, 0, now + 11))), "the forgery moved the timestamp on"

        before = timestamps_signed_with(key, gcs.received)
        assert before == sorted(set(before)) and before[0] >= start

        console.catch_up()
        assert not any(key in message.raw for message in console.received)
        assert is_answered(console, time_request())
        assert sim.terminate() == 0

    with Simulator(program, folder) as sim:
        gcs = GroundStation(sim.link_port)
        gcs.signing_key, gcs.signing_time = key, now + minute
        assert not is_answered(gcs, time_request())
        assert min(timestamps_signed_with(key, gcs.received)) > before[-1]

        gcs.send("SETUP_SIGNING")
        gcs.signing_key = None
        assert is_answered(gcs, time_request())


def flood_of_heartbeats(station, source, per_second, versions=(2,)):
    """Starts sending heartbeats from the station's socket, taking the versions in turn; returns the frames it sends and
    the event that ends it."""
    frames = [protocol.encode("HEARTBEAT", {"type": 12}, sequence, source, versions[sequence % len(versions)])
              for sequence in range(256)]
    ending = threading.Event()

    def send():
        sent, start = 0, time.monotonic()
        while not ending.wait(0.005):
            while sent < (time.monotonic() - start) * per_second:
                station.send_raw(frames[sent % len(frames)])
                sent += 1

    threading.Thread(target=send, daemon=True).start()
    return set(frames), ending


def signing_under_a_relay_flood(program, folder):
    """A link keyed while it runs signs every frame of the vehicle's own from then on, whichever path sends it, while
    about 800 heartbeats a second from a device on an unsigned link are relayed to it as they came."""
    key, start, minute = bytes(range(1, 33)), 30_000_000_000_000, 6_000_000
    console_port = Port("udpin:127.0.0.1:{}")
    with Simulator(program, folder, "-A", console_port, defaults=["THR_DZ 50 @READONLY"]) as sim:
        gcs, console = sim.connect(version=1), GroundStation(console_port.number)
        console.catch_up()
        # The key comes over the other link, while this link's station has spoken only version 1; then it listens.
        gcs.silent = True
        console.send("SETUP_SIGNING", target_system=0, secret_key=key, initial_timestamp=start)
        console.catch_up()
        flood, ending = flood_of_heartbeats(console, DEVICE, per_second=800)
        try:
            gcs.received.clear()
            gcs.listen(2)
            own = [message for message in gcs.received if message.source == VEHICLE]
            # Those queued before the key may still come unsigned, but none after the first signed one.
            first_signed = next((i for i, message in enumerate(own) if message.signed), None)
            assert first_signed is not None, {(message.version, message.name) for message in own[:20]}
            timestamps_signed_with(key, own[first_signed:])
            relayed = [message.raw for message in gcs.received if message.source == DEVICE]

            gcs.received.clear()
            gcs.version, gcs.signing_key, gcs.signing_time, gcs.silent = 2, key, start + minute, False
            assert gcs.get_parameter("THR_DZ") == 50
            gcs.send("PARAM_SET", param_id=b"THR_DZ", param_value=80)
            gcs.wait_for_text("Param write denied (THR_DZ)")
            assert gcs.command(SET_MESSAGE_INTERVAL, VFR_HUD, 50_000) == ACCEPTED
            ftp.Client(gcs).ask(ftp.LIST, b"@SYS")
            gcs.catch_up()
        finally:
            ending.set()
        own = [message for message in gcs.received if message.source == VEHICLE]
        names = {protocol.BY_ID[message.msgid][1] for message in own if message.msgid in protocol.BY_ID}
        assert {"HEARTBEAT", "VFR_HUD", "PARAM_VALUE", "STATUSTEXT", "COMMAND_ACK", "FILE_TRANSFER_PROTOCOL",
                "TIMESYNC"} <= names, names
        stamps = timestamps_signed_with(key, own)
        assert stamps == sorted(set(stamps)), "a timestamp repeated or went back"
        relayed += [message.raw for message in gcs.received if message.source == DEVICE]
        assert len(relayed) > 100 and set(relayed) <= flood, f"{len(relayed)} relayed, not all as they came"


def first_link_keyed_before_start(program, folder):
    """With a key stored before start, the first link signs every frame of the vehicle's own from the first, though it
    sends before its station has spoken, as tools/sim's link does, and while heartbeats of both versions from a device
    on an unsigned link are relayed to it as they came."""
    key, start, minute = bytes(range(1, 33)), 30_000_000_000_000, 6_000_000
    with Simulator(program, folder) as sim:
        gcs = sim.connect()
        gcs.send("SETUP_SIGNING", target_system=0, secret_key=key, initial_timestamp=start)
        gcs.signing_key, gcs.signing_time = key, start + minute
        gcs.catch_up()
        assert sim.terminate() == 0

    station = bound_socket()
    station.settimeout(0.005)
    datagrams, vehicle_address = [], None

    def listen(duration_s, heartbeat_period_s=None):
        nonlocal vehicle_address
        end, due, stamp = time.monotonic() + duration_s, 0, start + 2 * minute + len(datagrams)
        while time.monotonic() < end:
            if heartbeat_period_s and vehicle_address and time.monotonic() >= due:
                due, stamp = time.monotonic() + heartbeat_period_s, stamp + 1
                heartbeat = {"type": 6, "autopilot": 8, "mavlink_version": 3}
                station.sendto(protocol.encode("HEARTBEAT", heartbeat, stamp % 256, signing=(key, 0, stamp)),
                               vehicle_address)
            try:
                datagram, vehicle_address = station.recvfrom(65536)
                datagrams.append(datagram)
            except TimeoutError:
                pass

    with station, Simulator(program, folder, "-A", f"udp:127.0.0.1:{station.getsockname()[1]}",
                            defaults=["SERIAL1_PROTOCOL 1"]) as sim:
        device = GroundStation(sim.link_port, source=DEVICE, version=1)
        device.wait_for_text("Morvane Ready")
        flood, ending = flood_of_heartbeats(device, DEVICE, per_second=800, versions=(1, 2))
        try:
            listen(3)  # the station has not spoken yet
            listen(5, heartbeat_period_s=1)
        finally:
            ending.set()

    messages = [message for datagram in datagrams for message in protocol.decode(datagram)]
    own = [message for message in messages if message.source == VEHICLE]
    assert len(own) > 200, len(own)
    unsigned = collections.Counter(protocol.BY_ID.get(message.msgid, (0, message.msgid))[1]
                                   for message in own if not message.signed)
    assert not unsigned, f"{sum(unsigned.values())} of {len(own)} unsigned: {dict(unsigned)}"
    stamps = timestamps_signed_with(key, own)
    assert stamps == sorted(set(stamps)), "a timestamp repeated or went back"
    relayed = [message.raw for message in messages if message.source == DEVICE]
    assert len(relayed) > 100 and set(relayed) <= flood, f"{len(relayed)} relayed, not all as they came"
    assert {message.version for message in messages if message.source == DEVICE} == {1, 2}


def routing(program, folder):
    second = Port("udpin:127.0.0.1:{}")
    with Simulator(program, folder, "-D", second) as sim:
        gcs, device = sim.connect(), GroundStation(second.number, source=DEVICE)
        device.catch_up()

        def outcome(sender, other, **fields):
            """Whether a command reaches the other link as it was sent, and whether the vehicle answers it."""
            sender.received.clear()
            frame = sender.send("COMMAND_LONG", command=31010, param1=1.5, **fields)
            sender.catch_up()
            other.catch_up()
            assert not [m for m in sender.received if m.source == sender.source], "a frame came back"
            return ([m.raw for m in other.received].count(frame), any(m.name == "COMMAND_ACK" for m in sender.received))

        for version in 1, 2:
            gcs.version = version
            assert outcome(gcs, device, target_system=2) == (1, False)
            assert outcome(gcs, device, target_system=0) == (1, True)
            assert outcome(gcs, device, target_system=1, target_component=1) == (0, True)
            assert outcome(gcs, device, target_system=3) == (0, False)
        assert outcome(device, gcs, target_system=255) == (1, False)

        # Each hears its own answer, by name, and no other.
        for sender, other in (gcs, device), (device, gcs):
            other.received.clear()
            outcome(sender, other, target_system=1, target_component=1)
            answers = [m for m in sender.received if m.name == "COMMAND_ACK"]
            assert [(m.target_system, m.target_component) for m in answers] == [sender.source], answers
            assert not [m for m in other.received if m.name == "COMMAND_ACK"], "an answer for another"

        device.signing_key = bytes(range(32))
        assert outcome(device, gcs, target_system=255) == (1, False), "another pair's signature must pass through"

        heartbeat = device.send("HEARTBEAT", type=12, custom_mode=1234)
        gcs.wait_until("the device's heartbeat is relayed", lambda: any(m.raw == heartbeat for m in gcs.received))


def stalled_port(program, folder):
    terminal = Terminal()
    with Simulator(program, folder, "-D", terminal.path) as sim:
        gcs = sim.connect()
        terminal.write(protocol.encode("HEARTBEAT", {"type": 12}, source=DEVICE))
        gcs.wait_until("the device is known", lambda: any(message.source == DEVICE for message in gcs.received))

        # Far more than the port's buffer and the terminal hold together, while nobody reads.
        sent = []
        for number in range(600):
            sent.append(gcs.send("FILE_TRANSFER_PROTOCOL", target_system=2, payload=b"%251d" % number))
            if number % 25 == 0:
                gcs.catch_up()

        # Only a loop that keeps its pace can send this often.
        assert gcs.command(SET_MESSAGE_INTERVAL, ATTITUDE, 20_000) == ACCEPTED
        expect_rates(gcs, {ATTITUDE: 50, VFR_HUD: 10}, window_s=1.5)

        stream = bytearray(terminal.read())

        def flows_again():
            marker = gcs.send("COMMAND_LONG", target_system=2, command=31010)
            gcs.catch_up()
            gcs.listen(0.1)
            stream.extend(terminal.read())
            if marker in stream:
                del stream[stream.index(marker) :]
                return True

        gcs.wait_until("the port has drained", flows_again)

    stream = bytes(stream).lstrip(b"0 ")  # which wakes a radio
    messages = list(protocol.decode(stream))
    assert b"".join(message.raw for message in messages) == stream, "there are bytes between the frames"
    sequence = [message.sequence for message in messages if message.source == VEHICLE]
    assert len(sequence) > 10 and all((b - a) % 256 == 1 for a, b in zip(sequence, sequence[1:])), sequence
    forwarded = [message.raw for message in messages if message.name == "FILE_TRANSFER_PROTOCOL"]
    assert 50 < len(forwarded) < len(sent), "the port never stalled"
    assert forwarded == [frame for frame in sent if frame in forwarded]


def whole_frames(stream):
    """The frames of a stream that must begin with a frame and hold nothing between them; a last one cut short is left."""
    frames = []
    while len(stream) >= 3 and stream[0] in (0xFD, 0xFE):
        length = stream[1] + (12 + 13 * (stream[2] & 1) if stream[0] == 0xFD else 8)
        if len(stream) < length:
            break
        frames.append(stream[:length])
        stream = stream[length:]
    assert len(stream) < 300 and stream[:1] in (b"", b"\xfd", b"\xfe"), f"bytes that are no frame: {stream[:40]}"
    return [next(protocol.decode(frame)) for frame in frames]


def first_heartbeat(messages):
    return next(message for message in messages if message.name == "HEARTBEAT" and message.source == VEHICLE)


def texts_in(messages):
    return [protocol.text_of(message.text) for message in messages if message.name == "STATUSTEXT"]


def stations_early_and_late(program, folder):
    tcp, udpin = Port("tcp:127.0.0.1:{}", socket.SOCK_STREAM), Port("udpin:127.0.0.1:{}")
    fixed = bound_socket()  # at the address that a udp port sends to, from the start
    fixed.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    fixed.settimeout(0.1)
    ports = ["-D", tcp, "-B", udpin, "-E", f"udp:127.0.0.1:{fixed.getsockname()[1]}"]
    with fixed, Simulator(program, folder, *ports, defaults=["SERIAL3_PROTOCOL 2", "SERIAL4_PROTOCOL 2"]) as sim:
        tcp_port, udpin_port = tcp.number, udpin.number
        gcs = sim.connect()
        gcs.wait_for_text("AHRS: EKF3 active")
        gcs.joystick = AT_REST
        gcs.listen(0.2)
        assert gcs.command(ARM_COMMAND, 1) == ACCEPTED
        gcs.wait_until("it is armed", lambda: gcs.latest["HEARTBEAT"].base_mode & ARMED_FLAG)
        start_up = gcs.texts[: gcs.texts.index("Morvane Ready") + 1]
        assert "Calibrating barometer" in start_up, start_up

        # Stations that come now hear an armed vehicle, and none of what it said while nobody listened.
        with socket.create_connection(("127.0.0.1", tcp_port), timeout=PATIENCE_S) as client:
            stream = b""
            while b"\xfe\x09" not in stream[17:]:  # a whole heartbeat, at the least, in version 1
                gcs.poll()
                stream += client.recv(65536)
        messages = whole_frames(stream)
        assert first_heartbeat(messages).base_mode & ARMED_FLAG, "a heartbeat from before"
        assert not set(texts_in(messages)) & set(start_up), texts_in(messages)

        late = GroundStation(udpin_port, source=(254, 190))
        late.wait_until("it hears the vehicle", lambda: "HEARTBEAT" in late.latest)
        assert late.datagrams[0][:1] in (b"\xfd", b"\xfe"), late.datagrams[0][:40]
        assert first_heartbeat(late.received).base_mode & ARMED_FLAG, "a heartbeat from before"
        assert not set(late.texts) & set(start_up), late.texts

        # The station at the fixed address heard the start-up, as the first station did.
        heard, deadline = [], time.monotonic() + PATIENCE_S
        while "Morvane Ready" not in heard and time.monotonic() < deadline:
            try:
                heard += texts_in(protocol.decode(fixed.recv(65536)))
            except TimeoutError:
                pass
        assert [text for text in heard if text in start_up] == start_up, heard


SILENT_CLIENT_S = 3  # after which a client that sent nothing gives the port up to one that waits
MARGIN_S = 3


def heard_over_tcp(gcs, client, until, talking=True):
    """What a client hears over TCP until the deadline or its first vehicle heartbeat, sending one a second itself."""
    client.settimeout(0.1)
    stream, next_heartbeat = b"", 0
    while time.monotonic() < until:
        gcs.poll()
        if talking and time.monotonic() >= next_heartbeat:
            client.sendall(protocol.encode("HEARTBEAT", {"type": 6}, source=(254, 190)))
            next_heartbeat = time.monotonic() + 1
        try:
            stream += client.recv(65536)
        except TimeoutError:
            pass
        if any(m.name == "HEARTBEAT" and m.source == VEHICLE for m in protocol.decode(stream)):
            break
    return stream


def closed_by_vehicle(client):
    client.settimeout(PATIENCE_S)
    try:
        while client.recv(65536):
            pass
    except ConnectionResetError:
        pass
    return True


def silent_tcp_client(program, folder):
    tcp = Port("tcp:127.0.0.1:{}", socket.SOCK_STREAM)
    with Simulator(program, folder, "-D", tcp) as sim:
        tcp_port, gcs = tcp.number, sim.connect()
        # As a laptop that slept: it stops talking, and never closes.
        vanished = socket.create_connection(("127.0.0.1", tcp_port), timeout=PATIENCE_S)
        vanished.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        assert heard_over_tcp(gcs, vanished, time.monotonic() + PATIENCE_S, talking=False), "it was never served"

        with vanished, socket.create_connection(("127.0.0.1", tcp_port), timeout=PATIENCE_S) as station:
            start = time.monotonic()
            stream = heard_over_tcp(gcs, station, start + SILENT_CLIENT_S + MARGIN_S)
            assert stream, f"the station was not served within {SILENT_CLIENT_S + MARGIN_S} s"
            assert first_heartbeat(whole_frames(stream)), "no heartbeat"
            assert closed_by_vehicle(vanished)
        said = sim.console().count(f"silent client dropped on 127.0.0.1 port {tcp_port} - another is waiting".encode())
        assert said == 1, said


def talking_tcp_client(program, folder):
    tcp = Port("tcp:127.0.0.1:{}", socket.SOCK_STREAM)
    with Simulator(program, folder, "-D", tcp) as sim:
        tcp_port, gcs = tcp.number, sim.connect()
        with socket.create_connection(("127.0.0.1", tcp_port), timeout=PATIENCE_S) as station:
            assert heard_over_tcp(gcs, station, time.monotonic() + PATIENCE_S), "it was never served"
            with socket.create_connection(("127.0.0.1", tcp_port), timeout=PATIENCE_S) as other:
                other.settimeout(0.1)
                end = time.monotonic() + 2 * SILENT_CLIENT_S
                while time.monotonic() < end:
                    heard = heard_over_tcp(gcs, station, time.monotonic() + 2)
                    assert first_heartbeat(protocol.decode(heard)), "the station lost the port"
                    try:
                        assert not other.recv(65536), "the waiting connection was served"
                    except TimeoutError:
                        pass
        assert b"silent client dropped" not in sim.console()


def closed_streams(program, folder):
    """Started with `<&- >&- 2>&-`, as a careless service file starts it: each closed stream is held by /dev/null,
    where the next file opened (the storage folder, a link's socket, on the Pi a bus) would otherwise take its number
    and every printed line with it."""
    process = None
    arrange = ending_with_this_process()

    def start(link_port, control_port):
        nonlocal process

        def close_streams():
            arrange()
            for fd in 0, 1, 2:
                os.close(fd)

        command = [*EMULATOR, os.path.abspath(program), "-s", folder, "-l", f"{folder}/logs", "-M", f"{folder}/modules",
                   "-C", f"udpin:127.0.0.1:{link_port}"]
        process = subprocess.Popen(command, cwd=folder, env=os.environ | {"KELVRIN_SIM_PORT": str(control_port)},
                                   preexec_fn=close_streams)
        return holds_its_ports(link_port, control_port, lambda: b"", lambda: process.poll() is not None,
                               lambda: [process.pid])

    def stop():
        process.kill()
        process.wait()

    try:
        link_port, control_port = start_on_free_ports(start, stop)
        gcs = GroundStation(link_port)
        gcs.wait_for_text("Morvane Ready")
        # An emulator opens files of its own before the program starts, and they take those numbers first.
        if not EMULATOR:
            held = [os.readlink(f"/proc/{process.pid}/fd/{fd}") for fd in (0, 1, 2)]
            assert held == ["/dev/null"] * 3, held
        with udp_socket_to(control_port) as control:
            control.settimeout(PATIENCE_S)
            control.send(b"get")
            assert b"pwm1=" in control.recv(2000), "the water does not answer"
        assert process.poll() is None, "it ended"
    finally:
        stop()


if __name__ == "__main__":
    run_cases(streams, parameters, signing, routing, stalled_port, stations_early_and_late, silent_tcp_client,
              talking_tcp_client, closed_streams, signing_under_a_relay_flood, first_link_keyed_before_start)
