#!/usr/bin/env python3
"""Reaching the chips and the serial ports from a ground station: bench.py KELVRIN_SIM [CASE]"""
import itertools

from harness import Simulator, Terminal, run_cases

I2C, SPI = 0, 1
DONE, NO_SUCH_DEVICE, BUS_BUSY, TRANSFER_FAILED = 0, 2, 3, 4


def registers(program, folder):
    with Simulator(program, folder) as sim:
        gcs, ids = sim.connect(), itertools.count(1)

        def operate(name, **fields):
            for _ in range(20):  # a busy host can keep the bus's own thread in the middle of a transfer
                fields["request_id"] = next(ids)
                reply = gcs.request(name, fields, name + "_REPLY", lambda m: m.request_id == fields["request_id"])
                if reply.result != BUS_BUSY:
                    break
            return reply

        def read(**fields):
            reply = operate("DEVICE_OP_READ", **fields)
            return reply.result, reply.data[: reply.count]

        # The identities of the barometer and the IMU. On SPI it is the station that marks a read.
        assert read(bustype=I2C, bus=1, address=0x76, regstart=0xD0, count=1) == (DONE, b"\x58")
        assert read(bustype=SPI, busname=b"icm20602", regstart=0x80 | 0x75, count=1) == (DONE, b"\x12")
        assert read(bustype=I2C, bus=1, address=0x21, count=1) == (TRANSFER_FAILED, b"")
        assert read(bustype=SPI, busname=b"x" * 40, count=1) == (NO_SUCH_DEVICE, b"")

        # The chip that makes the thrusters' pulses is its driver's alone: it can be read, through its driver, but not
        # written.
        subaddresses = {"bustype": I2C, "bus": 4, "address": 0x40, "regstart": 2, "count": 3}
        assert operate("DEVICE_OP_WRITE", data=b"\xa2\xa4\xa8", **subaddresses).result == TRANSFER_FAILED
        assert read(**subaddresses)[0] == DONE

        # A register of the barometer's that its driver never uses.
        spare = {"bustype": I2C, "bus": 1, "address": 0x76, "regstart": 0xA0, "count": 2}
        assert operate("DEVICE_OP_WRITE", data=b"\xa2\xa4", **spare).result == DONE
        assert read(**spare) == (DONE, b"\xa2\xa4")

        sim.set("battery_volts", 13)
        gcs.wait_until("the drivers on those buses have carried on", lambda: any(
            m.name == "SYS_STATUS" and abs(m.voltage_battery - 13000) < 150 for m in gcs.received))


def collect(gcs, terminal, wanted, each_time=lambda: None):
    """All that the terminal receives until `wanted` has come."""
    data = bytearray()

    def has_come():
        each_time()
        data.extend(terminal.read())
        return wanted in data

    gcs.wait_until(f"the device receives {wanted}", has_come)
    return bytes(data)


def serial_control(program, folder):
    serial_2, reply, respond, exclusive = 102, 1, 2, 4
    terminal = Terminal()
    with Simulator(program, folder, "-D", terminal.path) as sim:
        gcs = sim.connect()

        def control(data=b"", flags=exclusive, **fields):
            gcs.send("SERIAL_CONTROL", device=serial_2, flags=flags, data=data, count=len(data), **fields)

        # The port carries telemetry until it is borrowed.
        control(b"AT\r\n", baudrate=9600)
        assert collect(gcs, terminal, b"AT\r\n").endswith(b"AT\r\n")
        assert terminal.baud() == 9600

        answer = bytes(range(256))
        terminal.write(answer)

        def relayed():
            control(flags=exclusive | respond)
            replies = [m for m in gcs.received if m.name == "SERIAL_CONTROL" and m.flags == reply]
            return b"".join(message.data[: message.count] for message in replies) == answer

        gcs.wait_until("the answer has been relayed", relayed)
        assert terminal.read() == b""

        control(flags=0)
        collect(gcs, terminal, b"CamTilt")


def bridge(program, folder):
    terminal = Terminal()
    with Simulator(program, folder, "-F", terminal.path, defaults=["SERIAL_PASS1 1", "SERIAL_PASSTIMO 4"]) as sim:
        gcs = sim.connect()
        gcs.send("PARAM_SET", param_id=b"SERIAL_PASS2", param_value=5)
        gcs.wait_for_text("Passthru enabled")
        gcs.silent = True
        collect(gcs, terminal, b"hello", lambda: gcs.send_raw(b"hello"))

        every_byte = bytes(range(256)) * 4
        gcs.send_raw(every_byte)
        collect(gcs, terminal, every_byte)

        gcs.datagrams.clear()
        terminal.write(answer := b"firmware 1.2, ready\r\n" * 30)
        gcs.wait_until("the answer has come, with no telemetry in it", lambda: b"".join(gcs.datagrams) == answer)

        gcs.wait_for_text("Passthru timed out")
        assert gcs.get_parameter("SERIAL_PASS2") == -1


if __name__ == "__main__":
    run_cases(registers, serial_control, bridge)
