#!/usr/bin/env python3
"""A short dive with every worker thread busy at once, clean under the thread sanitizer. A script runs at 50 Hz, files
move over FTP both ways, FrSky telemetry answers a receiver's polls and the compass calibrates, while the joystick
streams and the log records. Against a sanitizer build any report of a data race, a lock-order inversion or an unsafe
call in a signal handler fails it; against any other build it is a plain dive.

Environment:
  KELVRIN_EMULATOR    a command that runs a kelvrin-sim built for another processor, such as
                      "qemu-arm -L /usr/arm-linux-gnueabihf"
  KELVRIN_TEST_PORTS  the ports to choose from, FIRST-LAST, when --ports does not say
The program's own variables, such as KELVRIN_SIM_SEED, reach it unchanged.
"""
import argparse
import os
import random
import re
import resource
import struct
import tempfile
import threading
import time
from pathlib import Path

import ftp
from harness import ACCEPTED, Simulator, Terminal, script_arguments

ARM_COMMAND, START_MAG_CAL, CANCEL_MAG_CAL, ARMED_FLAG = 400, 42424, 42426, 128
FRSKY_PASSTHROUGH_PROTOCOL, PARAMETER_FILE_MAGIC = 10, 0x671B
LOG_RECORD_HEADER = bytes([0xA3, 0x95])
AT_REST = {"x": 0, "y": 0, "z": 500, "r": 0, "buttons": 0}
WORKER_THREADS = {"Scripting", "FTP", "compasscal", "FrSky", "log_io"}
SANITIZER_REPORT = re.compile(rb"(?s)WARNING: ThreadSanitizer.*?\n==================\n")

SCRIPT = """
-- Reaches into the vehicle from the script's thread: estimates, sensors, parameters, the log, files and the link.
local runs = 0
local echoed = false

local function echo_uploaded_file()
    local file = io.open("uploaded.txt", "r")
    if file then
        local text = file:read("a")
        file:close()
        -- An upload makes the file and then writes it, and a run in between, on a busy machine, finds it empty.
        if text ~= "" then
            gcs:send_text(6, "script read " .. text)
            echoed = true
        end
    end
end

local function update()
    runs = runs + 1
    local accel = ahrs:get_accel()
    local position = ahrs:get_position()
    local velocity = ahrs:get_velocity_NED()
    local pressure = baro:get_pressure()
    param:set("SCR_USER1", runs)
    logger.write("BUSY", "Runs,Roll,AccZ,Press,Thr", "ifffi", runs, ahrs:get_roll(), accel:z(), pressure,
        SRV_Channels:get_output_pwm(33) or 0)
    gcs:send_named_float("BUSY", velocity and velocity:length() or -1)
    local _ = rc:get_pwm(3), gps:num_sensors(), mission:num_commands(), ahrs:get_home(), rangefinder:num_sensors()
    if not echoed then
        echo_uploaded_file()
    end
    if runs % 50 == 0 then
        local file = io.open("from_script.txt", "w")
        file:write(string.format("run %d in mode %d, armed %s, %s a position, %.1f V", runs, vehicle:get_mode(),
            tostring(arming:is_armed()), position and "with" or "without", battery:voltage(0)))
        file:close()
        gcs:send_text(6, string.format("script has run %d times", runs))
    end
    return update, 20
end

return update, 200
"""


def sport_id(physical):
    """A receiver polls a physical id 0 to 27 with three parity bits on top."""
    bit = [physical >> n & 1 for n in range(5)]
    return physical | (bit[0] ^ bit[1] ^ bit[2]) << 5 | (bit[2] ^ bit[3] ^ bit[4]) << 6 | (bit[0] ^ bit[2] ^ bit[4]) << 7


class Receiver(threading.Thread):
    """An SPort receiver on the far end of a terminal: it polls every sensor id in turn, each 12 ms."""

    def __init__(self, terminal):
        super().__init__(daemon=True)
        self.terminal, self.heard, self.running = terminal, bytearray(), True

    def run(self):
        while self.running:
            for physical in range(28):
                self.terminal.write(bytes([0x7E, sport_id(physical)]))
                time.sleep(0.012)
                self.heard += self.terminal.read()


class BusyDive:
    def __init__(self, sim):
        self.sim = sim
        self.gcs = sim.connect(on_text=lambda text: print(f"vehicle: {text}", flush=True))
        self.gcs.joystick = AT_REST
        self.files = ftp.Client(self.gcs)

    def armed(self):
        return bool(self.gcs.latest["HEARTBEAT"].base_mode & ARMED_FLAG)

    def swap_files_with_the_script(self):
        uploaded = random.Random(3).randbytes(12).hex()
        self.files.write("uploaded.txt", uploaded.encode())
        self.gcs.wait_for_text(f"script read {uploaded}")

    def drive(self):
        """Armed, with the sticks out, while files and parameters go down the same link."""
        self.gcs.wait_for_text("AHRS: EKF3 active")
        assert self.gcs.command(ARM_COMMAND, 1) == ACCEPTED
        self.gcs.wait_until("it is armed", self.armed)
        for sticks in ({"x": 800}, {"r": 400}, {"z": 200}, {"y": -600}):
            self.gcs.joystick = AT_REST | sticks
            parameters, _ = self.files.burst_read("@PARAM/param.pck")
            assert struct.unpack_from("<H", parameters) == (PARAMETER_FILE_MAGIC,)
            assert self.files.read("@SYS/tasks.txt").startswith(b"TasksV1\n")
        assert self.gcs.download_parameters()["SCR_ENABLE"] == 1
        self.gcs.joystick = AT_REST
        assert self.gcs.command(ARM_COMMAND, 0) == ACCEPTED
        self.gcs.wait_until("it is disarmed", lambda: not self.armed())

    def calibrate_the_compass(self):
        """Only while disarmed, and afterwards the vehicle will not arm until it has restarted."""
        assert self.gcs.command(START_MAG_CAL, 0, 0, 0, 0, 0) == ACCEPTED
        self.gcs.wait_until("the calibration reports progress", lambda: "MAG_CAL_PROGRESS" in self.gcs.latest)
        self.gcs.wait_for_text("script has run 500 times")
        assert self.files.read("from_script.txt").startswith(b"run ")
        self.read_the_start_of_the_log()
        self.gcs.request("LOG_REQUEST_LIST", {"end": 0xFFFF}, "LOG_ENTRY")
        assert self.gcs.command(CANCEL_MAG_CAL, 0) == ACCEPTED

    def read_the_start_of_the_log(self):
        """While the logger's thread goes on writing it."""
        names = [entry.split("\t")[0][1:] for entry in self.files.list("logs")]
        newest = max(name for name in names if name.endswith(".BIN"))
        self.files.ask(ftp.OPEN, f"logs/{newest}".encode())
        start = self.files.ask(ftp.READ, size=ftp.CHUNK).data
        self.files.ask(ftp.TERMINATE)
        assert start.startswith(LOG_RECORD_HEADER), start[:8].hex()

    def threads(self):
        tasks = Path(f"/proc/{self.sim.process.pid}/task")
        return {(task / "comm").read_text().strip() for task in tasks.iterdir()}


def sanitizer_reports(console):
    return [report.decode(errors="replace") for report in SANITIZER_REPORT.findall(console)]


def main(program):
    # Halting at the first report would leave the rest of the dive unseen; the exit status gathers them all.
    options = "halt_on_error=0 exitcode=66 second_deadlock_stack=1"
    os.environ["TSAN_OPTIONS"] = f"{options} {os.environ.get('TSAN_OPTIONS', '')}"
    # A sanitizer reserves terabytes of shadow memory, which the vehicle must not try to lock.
    _, hard = resource.getrlimit(resource.RLIMIT_MEMLOCK)
    limit = 1 << 20 if hard == resource.RLIM_INFINITY else min(1 << 20, hard)
    resource.setrlimit(resource.RLIMIT_MEMLOCK, (limit, hard))

    start = time.monotonic()
    with tempfile.TemporaryDirectory() as folder:
        Path(folder, "scripts").mkdir()
        Path(folder, "scripts/busy.lua").write_text(SCRIPT)
        terminal = Terminal()
        defaults = ["SCR_ENABLE 1", f"SERIAL2_PROTOCOL {FRSKY_PASSTHROUGH_PROTOCOL}", "LOG_DISARMED 1"]
        with Simulator(program, folder, "-D", terminal.path, defaults=defaults) as sim:
            receiver = Receiver(terminal)
            receiver.start()
            dive = BusyDive(sim)
            dive.swap_files_with_the_script()
            dive.drive()
            dive.calibrate_the_compass()
            running = dive.threads()
            receiver.running = False
            receiver.join()
            status = sim.terminate()
            reports = sanitizer_reports(sim.console())

        assert not reports, f"{len(reports)} sanitizer reports:\n" + "\n".join(reports)
        assert status == 0, f"exit status {status}"
        assert WORKER_THREADS <= running, f"missing threads: {WORKER_THREADS - running}"
        attitude = bytes([0x10, 0x06, 0x50])  # a data frame of the passthrough's attitude word, 0x5006
        assert attitude in receiver.heard, f"the telemetry sent {bytes(receiver.heard[:40]).hex()}"
    print(f"Script, FTP, telemetry and compass calibration ran together for {time.monotonic() - start:.0f} s.")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(prog="busy_dive.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", metavar="KELVRIN_SIM", help="the program, such as build/tsan/kelvrin-sim")
    main(script_arguments(parser).program)
