#!/usr/bin/env python3
"""The real program on the simulated board, diving while the system beneath it fails: trial.py KELVRIN_SIM [CASE...]

Each case makes one kind of call to the system fail with one error, through an interposer preloaded into the program
and a control file that this script changes while the program runs, or stalls the whole process with SIGSTOP and
SIGCONT. Most cases fail the call in the middle of a dive, for seconds, and then let it work again; a case of the start
fails one call of its kind as the program starts. Every run is judged by the same rules:

  thrusters   no thruster moves while the pilot asks for nothing; if the program ends, its outputs are off
  kept        parameters acknowledged before, during and after the failure are there after a restart; every log that
              was on disk keeps its bytes, so no log number is used again
  no answer   no failure is taken for an answer: no LOG_ENTRY that says there are no logs, or fewer than are on disk,
              and no "Storage saved again" while the storage cannot be written
  said once   the failure is told to the station where the case expects it, and no new text is a flood
  recovered   once the call works, logs are written again, parameters are saved, and logs are listed

With no case named, it runs the short campaign that CI runs.

Environment:
  KELVRIN_TEST_PORTS  the ports to choose from, FIRST-LAST, when --ports does not say
"""
import argparse
import dataclasses
import errno
import mmap
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parents[1] / "e2e"))
import protocol  # noqa: E402
from harness import PATIENCE_S, GroundStation, Simulator, script_arguments, udp_socket_to  # noqa: E402

# The control file, as the interposer lays it out (tests/faults/interposer.c).
RULE = struct.Struct("<II16siII128s16s4xQQ")
RULE_MAGIC = 0x544C4641
ARMED_OFFSET, FAILED_OFFSET = 4, 192

ARM_COMMAND, ARMED_FLAG = 400, 128
AT_REST = {"x": 0, "y": 0, "z": 500, "r": 0, "buttons": 0}
NEUTRAL_US, PULSE_RESOLUTION_US = 1500, 2
THRUSTERS = range(1, 7)
FAULT_S = 7  # longer than the logger's write time-out (5 s) and its stall check (3 s)
STALL_S = 4
BUSY_STALL_S = 3  # on one busy processor, as a starved board stalls
GOES_ON_S = 4  # a log takes new bytes this soon after a stall: the logger holds small amounts back for 2 s
FLOOD = 3  # a text first heard during a failure, heard more often than this, is a flood
SETTINGS = {"SCR_USER1": 11, "SCR_USER2": 22, "SCR_USER3": 33}  # before, during and after the failure
DEFAULTS = ["LOG_DISARMED 0", "LOG_FILE_DSRMROT 1", "LOG_FILE_MB_FREE 1"]  # a log an arming, whatever the disk's size
LOG_NAME = re.compile(r"0*([1-9][0-9]*)\.BIN")
SAVED = "Storage saved again"
STUCK = "QX_Logger: stuck thread"
# What the vehicle tells the station of each failure, with the error's own words; a STATUSTEXT holds 50 characters. A
# log's open names the log, whose number the trial does not foresee, so only what comes before it is known.
SAID = {
    "open": "Log open fail for {logs}/",
    "folder": "Could not read log folder: {error}",
    "note": "Could not write LASTLOG.TXT: {error}",
    "write": "Log write failed: {error}",
    "storage": "Storage save failed: {error}",
}
SAID_AS_PREFIX = {"open"}
TEXT_LENGTH = 50


def told(text, key, error, folder):
    """Whether the station's text is the vehicle's word for that failure."""
    expected = SAID[key].format(error=os.strerror(error), logs=Path(folder, "logs"))[:TEXT_LENGTH]
    return text.startswith(expected) if key in SAID_AS_PREFIX else text == expected


@dataclasses.dataclass(frozen=True)
class Case:
    """One kind of call failing with one error. `path` and `thread` are patterns of the file and of the thread that the
    call is made on; `count` fails that many matching calls, after `after` of them, or every one while the failure
    lasts. A case of the start fails from before the program starts. `said` names the failures (keys of SAID) that the
    station must be told of, each a text of its own; "open|folder" is told by either. A stall with `one_cpu` pins the
    program and a busy loop to one processor."""

    call: str
    error: int
    path: str = ""
    thread: str = ""
    count: int = 0
    after: int = 0
    start: bool = False
    said: tuple = ()
    short: bool = False
    one_cpu: bool = False
    label: str = ""  # names the files in the case's name, where the last part of `path` does not

    @property
    def name(self):
        where = self.label or re.sub(r"[^A-Za-z0-9]+", "_", self.path.rsplit("/", 1)[-1]).strip("_").lower()
        parts = [self.call, errno.errorcode.get(self.error, ""), where,
                 f"after{self.after}" if self.after else "", "start" if self.start else ""]
        return "_".join(part for part in parts if part)


LOGS, BIN, NOTE, STORAGE = "*/logs", "*/logs/*.BIN", "*/logs/LASTLOG.TXT", "*/Kelvrin.stg*"
IN_LOGS = "*/logs*"  # the folder itself, and every file in it
# The errors that a board meets, by call. Those marked short run in CI; the rest in the long campaign of tools/faults.
CASES = [
    Case("open", errno.EMFILE, said=("open|folder", "storage"), short=True),
    Case("open", errno.EMFILE, IN_LOGS, said=("folder",), short=True, label="logs"),
    Case("open", errno.ENFILE, IN_LOGS, said=("folder",), label="logs"),
    Case("open", errno.EMFILE, f"{LOGS}/*", said=("open",), label="logs_folder"),
    Case("open", errno.EMFILE, NOTE, said=("note",), short=True),
    Case("open", errno.ENFILE, NOTE, said=("note",)),
    Case("open", errno.EMFILE, BIN, said=("open",)),
    Case("open", errno.ENFILE, BIN, said=("open",)),
    Case("open", errno.ENOSPC, BIN, said=("open",)),
    Case("open", errno.EIO, STORAGE, said=("storage",)),
    Case("open", errno.EMFILE, STORAGE, said=("storage",)),
    Case("open", errno.EINTR, BIN, count=2),
    Case("read", errno.EIO, NOTE, short=True),
    Case("read", errno.EINTR, NOTE, count=2),
    Case("write", errno.ENOSPC, BIN, said=("write",), short=True),
    Case("write", errno.EIO, BIN, said=("write",)),
    Case("write", errno.EFBIG, BIN, said=("write",)),
    Case("write", errno.EINTR, BIN, count=3),
    Case("write", errno.ENOSPC, NOTE, said=("note",), short=True),
    Case("write", errno.EIO, NOTE, said=("note",)),
    Case("write", errno.ENOSPC, STORAGE, said=("storage",), short=True),
    Case("write", errno.EIO, STORAGE, said=("storage",)),
    Case("write", errno.EFBIG, STORAGE, said=("storage",)),
    Case("write", errno.EINTR, STORAGE, count=3),
    Case("fsync", errno.EIO, BIN, said=("write",)),
    Case("fsync", errno.EIO, STORAGE, said=("storage",)),
    Case("fsync", errno.ENOSPC, STORAGE, said=("storage",)),
    Case("rename", errno.EIO, STORAGE, said=("storage",)),
    Case("rename", errno.ENOSPC, STORAGE, said=("storage",)),
    Case("opendir", errno.EMFILE, LOGS, said=("folder",), short=True),
    Case("opendir", errno.ENFILE, LOGS, said=("folder",)),
    Case("opendir", errno.ENOMEM, LOGS, said=("folder",)),
    Case("readdir", errno.EIO, LOGS, said=("folder",)),
    Case("thread", errno.EAGAIN),
    Case("alloc", errno.ENOMEM, short=True),
    Case("stall", 0, short=True),
    Case("stall", 0, one_cpu=True, short=True, label="one_cpu"),
    # The first calls of each kind, as many as the program makes: two sockets and three epolls.
    *(Case(call, error, start=True, count=1, after=after, short=(after == 0 and error == errno.EMFILE))
      for call, error, calls in [("socket", errno.EMFILE, 2), ("socket", errno.ENFILE, 2), ("epoll", errno.EMFILE, 3),
                                 ("timerfd", errno.EMFILE, 4), ("thread", errno.EAGAIN, 4), ("alloc", errno.ENOMEM, 4)]
      for after in range(calls)),
    Case("open", errno.EMFILE, start=True, count=1, short=True),
]
BY_NAME = {case.name: case for case in CASES}
assert len(BY_NAME) == len(CASES), "two cases share a name"


class Faults:
    """The control file of the interposer: one rule, changed while the program runs."""

    def __init__(self, folder):
        self.path = Path(folder, "faults.rule")
        self.path.write_bytes(RULE.pack(RULE_MAGIC, 0, b"", 0, 0, 0, b"", b"", 0, 0))
        with self.path.open("r+b") as file:
            self._map = mmap.mmap(file.fileno(), RULE.size)

    def arm(self, case):
        self._map[ARMED_OFFSET : ARMED_OFFSET + 4] = bytes(4)
        fields = (RULE_MAGIC, 0, case.call.encode(), case.error, case.after, case.count, case.path.encode(),
                  case.thread.encode(), 0, 0)
        self._map[:] = RULE.pack(*fields)
        self._map[ARMED_OFFSET : ARMED_OFFSET + 4] = struct.pack("<I", 1)

    def disarm(self):
        self._map[ARMED_OFFSET : ARMED_OFFSET + 4] = bytes(4)

    def failed(self):
        return struct.unpack_from("<Q", self._map, FAILED_OFFSET)[0]


def logs_on_disk(folder):
    """Each log that holds bytes, by number, with its bytes."""
    logs = {}
    for path in Path(folder, "logs").glob("*.BIN") if Path(folder, "logs").is_dir() else []:
        if (match := LOG_NAME.fullmatch(path.name)) and path.is_file() and path.stat().st_size > 0:
            logs[int(match[1])] = path.read_bytes()
    return logs


class Trial:
    """One run of a case, and what it found against the rules."""

    def __init__(self, program, folder, case, interposer):
        self.program, self.folder, self.case, self.interposer = program, folder, case, interposer
        self.faults = Faults(folder)
        self.found = []
        self.snapshots = []  # the logs on disk at moments of the run, each of which every later moment must keep
        self.texts_at = []  # (monotonic time, text), as the station heard them
        self.fault_began = self.fault_ended = None
        self.acknowledged = {}  # setting: when the station heard it taken
        self.ended_at = None  # when the first run was first seen ended by itself, if it did
        self.restarted = False
        self.watched_at = 0.0
        self.water = None  # the control port of the program being watched

    def judge(self, holds, rule, detail=""):
        if not holds:
            self.found.append(f"{rule}: {detail}" if detail else rule)
        return holds

    # The vehicle and its station.

    def start(self, preloaded):
        variables = {"LD_PRELOAD": str(self.interposer), "KELVRIN_FAULTS": str(self.faults.path)}
        saved = {key: os.environ.get(key) for key in variables}
        if preloaded:
            os.environ.update(variables)
        try:
            return Simulator(self.program, self.folder, defaults=DEFAULTS, output=Path(self.folder, "stdout.bin"))
        finally:
            for key, value in saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value

    def station(self, sim):
        self.water = None
        gcs = GroundStation(sim.link_port, on_text=lambda text: self.texts_at.append((time.monotonic(), text)))
        gcs.joystick = AT_REST
        return gcs

    def ask(self, sim, gcs, name, fields, answer, matches=lambda message: True, within_s=6):
        """Sends the request each second until a matching answer comes, and gives it, or None when none came or the
        program ended meanwhile. The thrusters are watched all the while."""
        end = time.monotonic() + within_s
        while time.monotonic() < end and self.running(sim):
            gcs.send(name, **fields)
            second = time.monotonic() + 1
            while time.monotonic() < second and self.running(sim):
                for message in gcs.poll():
                    if message.name == answer and matches(message):
                        return message
                self.watch_thrusters(sim)
        return None

    def running(self, sim):
        if sim.process.poll() is None:
            return True
        if self.ended_at is None and not self.restarted:  # seen within a poll of the end
            self.ended_at = time.monotonic()
        return False

    def stay(self, sim, gcs, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.running(sim):
            gcs.poll()
            self.watch_thrusters(sim)

    def terminate(self, sim):
        """Its status after SIGTERM, or None when it did not stop in time: it is then killed as the run ends."""
        try:
            return sim.terminate()
        except subprocess.TimeoutExpired:
            self.judge(False, "thrusters", f"SIGTERM did not stop it in {PATIENCE_S} s")
            return None

    def armed(self, gcs):
        heartbeat = gcs.latest.get("HEARTBEAT")
        return heartbeat is not None and bool(heartbeat.base_mode & ARMED_FLAG)

    def set_arming(self, sim, gcs, arm):
        """Asks once; the vehicle may refuse to arm while it cannot log, which is its right."""
        self.ask(sim, gcs, "COMMAND_LONG", {"command": ARM_COMMAND, "param1": float(arm)}, "COMMAND_ACK",
                 lambda ack: ack.command == ARM_COMMAND)
        self.stay(sim, gcs, 1.0)

    def set_parameter(self, sim, gcs, name):
        value = SETTINGS[name]
        answer = self.ask(sim, gcs, "PARAM_SET", {"param_id": name.encode(), "param_value": value}, "PARAM_VALUE",
                          lambda m: protocol.text_of(m.param_id) == name)
        if answer is not None and answer.param_value == value:
            self.acknowledged[name] = time.monotonic()
            return True
        return False

    # The rules.

    def watch_thrusters(self, sim):
        """The pilot asks for nothing, armed or not: every thruster at neutral."""
        if time.monotonic() - self.watched_at < 0.1 or not self.running(sim):
            return
        self.watched_at = time.monotonic()
        # The water is simulated in the program's own process, where it meets the same failures: a question that it
        # does not answer in time is no judgement of the vehicle.
        if self.water is None:
            self.water = udp_socket_to(sim.control_port)
            self.water.settimeout(2)
        try:
            self.water.send(b"get")
            truth = dict(pair.split("=") for pair in self.water.recv(2000).decode().split())
            pulses = [float(truth[f"pwm{output}"]) for output in THRUSTERS]
        except (TimeoutError, OSError, ValueError, KeyError):
            return
        moved = [pulse for pulse in pulses if abs(pulse - NEUTRAL_US) > PULSE_RESOLUTION_US]
        self.judge(not moved, "thrusters", f"pulses {pulses} with the sticks at rest")

    def judge_listing(self, entry, when):
        """A listing either answers truly or does not answer: never fewer logs than are on disk."""
        on_disk = logs_on_disk(self.folder)
        if entry is None:
            return
        if on_disk:
            self.judge(entry.num_logs > 0, "no answer", f"LOG_ENTRY num_logs 0 {when}, with logs {sorted(on_disk)} on disk")
            self.judge(entry.last_log_num >= max(on_disk), "no answer",
                       f"LOG_ENTRY last_log_num {entry.last_log_num} {when}, with log {max(on_disk)} on disk")
            # The logs of a run never wrap: entry 1 is the lowest number.
            number = min(on_disk) + entry.id - 1
            if entry.num_logs > 0 and number in on_disk:
                self.judge(entry.size > 0, "no answer", f"LOG_ENTRY {entry.id} {when} says that log {number} is empty, "
                           f"with {len(on_disk[number])} bytes on disk")

    def list_logs(self, sim, gcs, when):
        entry = self.ask(sim, gcs, "LOG_REQUEST_LIST", {"end": 0xFFFF}, "LOG_ENTRY", within_s=4)
        self.judge_listing(entry, when)
        # Every entry of the listing, not only the first, is an answer.
        for message in list(gcs.received)[-200:]:
            if message.name == "LOG_ENTRY":
                self.judge_listing(message, when)
        return entry

    def snapshot(self):
        self.snapshots.append(logs_on_disk(self.folder))

    def judge_logs_kept(self, when):
        now = logs_on_disk(self.folder)
        for before in self.snapshots:
            for number, data in before.items():
                kept = number in now and now[number][: len(data)] == data
                self.judge(kept, "kept", f"log {number}, of {len(data)} bytes, is {len(now.get(number, b''))} bytes "
                           f"{when}" + ("" if number not in now else ", and not the same"))

    def judge_texts(self):
        began = self.fault_began or 0
        before = {text for at, text in self.texts_at if at < began}
        during = [text for at, text in self.texts_at if at >= began]
        for text in set(during) - before:
            self.judge(during.count(text) <= FLOOD, "said once", f"{text!r} {during.count(text)} times")
        for keys in self.case.said if self.faults_met else ():
            words = [SAID[key].format(error=os.strerror(self.case.error), logs="…/logs") for key in keys.split("|")]
            self.judge(any(told(text, key, self.case.error, self.folder) for text in during for key in keys.split("|")),
                       "said once", f"the station was not told {' or '.join(map(repr, words))}; it heard "
                       f"{sorted(set(during))}")
        if self.case.call == "stall":
            stuck = [text for text in during if text.startswith(STUCK)]
            self.judge(not stuck, "no answer", f"a stall of the whole process was taken for a stuck thread: {stuck}")
        if self.case.path == STORAGE and self.case.count == 0:
            claimed = [at for at, text in self.texts_at if text == SAVED and began <= at < (self.fault_ended or 0)]
            self.judge(not claimed, "no answer", f"{SAVED!r} while every save failed")

    faults_met = True

    def judge_an_end(self, sim, when):
        """A program that ended did so in order, with its outputs off, and said why on standard error."""
        status = sim.process.wait(PATIENCE_S)
        if self.ended_at is None:
            self.ended_at = time.monotonic()
        said = [line for line in sim.console().split(b"\n") if line.isascii() and line and not line.startswith(b"sim:")]
        self.judge(status == 1, "thrusters", f"it ended {when} with status {status}, not as a stop in order (1)")
        self.judge(sim.outputs_are_off() or b"sim: PWM outputs on" not in sim.console(), "thrusters",
                   f"it ended {when} with its outputs on")
        printed = [line for line in Path(self.folder, "stdout.bin").read_bytes().split(b"\n")
                   if line.isascii() and line.strip()]
        elsewhere = f" (it printed {printed[-1].decode()!r} on standard output)" if printed else ""
        self.judge(bool(said), "said once", f"it ended {when} without a word on standard error{elsewhere}")
        print(f"It ended {when} with status {status}: {said[-1].decode() if said else 'nothing said'}")

    # The run.

    def run(self):
        if self.case.start:
            self.faults.arm(self.case)
        try:
            sim = self.start(preloaded=True)
        except AssertionError as failure:  # it neither bound its ports nor ended
            self.judge(False, "recovered", f"started under the failure, it {failure}")
            return self.found
        with sim:
            if self.running(sim):
                gcs = self.station(sim)
                try:
                    gcs.wait_for_text("Morvane Ready")
                    gcs.wait_for_text("AHRS: EKF3 active")
                except AssertionError as failure:
                    if self.running(sim):
                        self.judge(False, "recovered", str(failure))
            if not self.running(sim):
                self.judge_an_end(sim, "at the start")
                self.faults_met = self.faults.failed() > 0
                self.judge(self.faults_met, "met", "the program ended before the failure was ever met")
                return self.found
            self.dive(sim, gcs)
            if self.case.start:  # a call that the program makes later in its run may be the one that fails
                self.faults_met = self.faults.failed() > 0
                self.judge(self.faults_met, "met", "the call never failed: the case tests nothing")
        self.restart()
        return self.found

    def dive(self, sim, gcs):
        self.judge(self.set_parameter(sim, gcs, "SCR_USER1"), "kept", "SCR_USER1 was not acknowledged")
        self.set_arming(sim, gcs, True)
        self.stay(sim, gcs, 2)
        self.set_arming(sim, gcs, False)
        self.stay(sim, gcs, 2.5)  # the log's tail reaches the file
        self.snapshot()
        self.set_arming(sim, gcs, True)
        self.stay(sim, gcs, 1)

        self.fault_began = time.monotonic()
        if not self.case.start:
            self.fail(sim, gcs)
        self.fault_ended = time.monotonic()
        if not self.running(sim):
            self.judge_an_end(sim, "during the failure")
            self.judge_logs_kept("after it ended")
            self.judge_texts()
            return
        self.snapshot()
        self.recover(sim, gcs)
        self.judge_texts()
        self.judge(self.terminate(sim) == 0, "thrusters", "SIGTERM did not stop it in order")
        self.judge(sim.outputs_are_off(), "thrusters", "its outputs are on after it stopped")
        self.judge_logs_kept("after it stopped")

    def fail(self, sim, gcs):
        """For FAULT_S, the call fails while the pilot disarms, sets a parameter, lists the logs and arms again: a new
        log, a save and a listing all meet the failure."""
        if self.case.call == "stall":
            self.stall(sim, gcs)
            return
        self.faults.arm(self.case)
        end = time.monotonic() + FAULT_S
        self.set_arming(sim, gcs, False)
        taken = self.set_parameter(sim, gcs, "SCR_USER2")
        self.judge(taken or not self.running(sim), "no answer", "SCR_USER2 was not acknowledged")
        self.list_logs(sim, gcs, "during the failure")
        self.ask(sim, gcs, "FILE_TRANSFER_PROTOCOL", {"payload": bytes([0, 0, 0, 2]) + bytes(247)},
                 "FILE_TRANSFER_PROTOCOL", within_s=2)
        self.set_arming(sim, gcs, True)
        self.stay(sim, gcs, max(0.0, end - time.monotonic()))
        self.faults.disarm()
        self.faults_met = self.faults.failed() > 0
        self.judge(self.faults_met, "met", "the call never failed: the case tests nothing")

    def stall(self, sim, gcs):
        """The whole process stops and goes on, as under a debugger or on a starved board; the log that it was writing
        goes on too."""
        busy = self.pin_to_one_busy_cpu(sim) if self.case.one_cpu else None
        try:
            self.stay(sim, gcs, 1)
            sizes = {number: len(data) for number, data in logs_on_disk(self.folder).items()}
            sim.process.send_signal(signal.SIGSTOP)
            time.sleep(BUSY_STALL_S if busy else STALL_S)
            sim.process.send_signal(signal.SIGCONT)
            self.stay(sim, gcs, GOES_ON_S)
            grown = {number for number, data in logs_on_disk(self.folder).items() if len(data) > sizes.get(number, 0)}
            self.judge(bool(grown), "recovered", f"no log took new bytes in {GOES_ON_S} s after the stall: {sizes}")
        finally:
            if busy is not None:
                busy.kill()
                busy.wait()

    def pin_to_one_busy_cpu(self, sim):
        """Every thread of the program, and a busy loop of its own, on the last processor that the trial may use. The
        loop ends by itself, should the trial not end it."""
        cpu = max(os.sched_getaffinity(0))
        for thread in os.listdir(f"/proc/{sim.process.pid}/task"):
            try:
                os.sched_setaffinity(int(thread), {cpu})
            except ProcessLookupError:
                pass  # a thread that has ended
        loop = f"import os, time\nos.sched_setaffinity(0, {{{cpu}}})\nend = time.monotonic() + 30\n" \
               "while time.monotonic() < end:\n    pass\n"
        return subprocess.Popen([sys.executable, "-c", loop])

    def recover(self, sim, gcs):
        """Once the call works: a new log holds bytes, the third setting is taken, and the listing is true."""
        sizes = {number: len(data) for number, data in logs_on_disk(self.folder).items()}
        self.set_arming(sim, gcs, False)
        self.stay(sim, gcs, 1)
        self.set_arming(sim, gcs, True)
        self.judge(self.armed(gcs), "recovered", "it does not arm once the call works again")
        self.judge(self.set_parameter(sim, gcs, "SCR_USER3"), "recovered", "SCR_USER3 was not acknowledged")
        self.stay(sim, gcs, 3)
        self.set_arming(sim, gcs, False)
        self.stay(sim, gcs, 2.5)
        grown = {number for number, data in logs_on_disk(self.folder).items() if len(data) > sizes.get(number, 0)}
        self.judge(bool(grown), "recovered", f"no log was written once the call worked again: {sizes}")
        entry = self.list_logs(sim, gcs, "once the call works again")
        self.judge(entry is not None, "recovered", "LOG_REQUEST_LIST is not answered once the call works again")
        self.snapshot()

    def restart(self):
        """Without the interposer: all that was acknowledged is there, and the next log takes a number of its own."""
        self.restarted = True
        with self.start(preloaded=False) as sim:
            gcs = self.station(sim)
            gcs.wait_for_text("Morvane Ready")
            gcs.wait_for_text("AHRS: EKF3 active")
            # A program that ended by itself may have lost what it took in its last second, as a power cut would.
            for name, taken_at in self.acknowledged.items():
                if self.ended_at is not None and taken_at > self.ended_at - 1:
                    continue
                value = SETTINGS[name]
                got = gcs.get_parameter(name)
                self.judge(got == value, "kept", f"{name} is {got} after a restart, not the {value} acknowledged")
            self.list_logs(sim, gcs, "after a restart")
            self.set_arming(sim, gcs, True)
            self.stay(sim, gcs, 2)
            self.set_arming(sim, gcs, False)
            self.stay(sim, gcs, 2.5)
            self.judge(self.terminate(sim) == 0, "thrusters", "SIGTERM did not stop it in order after the restart")
            self.judge_logs_kept("after a restart and a dive")


def run_case(program, interposer, case):
    with tempfile.TemporaryDirectory() as folder:
        print(f"{case.name}: {case.call} fails with {errno.errorcode.get(case.error, 'a stall')}"
              f"{' on ' + case.path if case.path else ''}{' at the start' if case.start else ''}"
              f"{' on one busy processor' if case.one_cpu else ''}", flush=True)
        trial = Trial(program, folder, case, interposer)
        found = trial.run()
        for line in dict.fromkeys(found):
            print(f"  {line}")
        if found:
            console = Path(folder, "console.txt")
            if console.exists():
                lines = [line for line in console.read_bytes().split(b"\n") if line.isascii()]
                print("  The vehicle said:\n    " + b"\n    ".join(lines[-40:]).decode())
        print(f"  {'FAILED' if found else 'passed'}", flush=True)
        return not found


def main():
    parser = argparse.ArgumentParser(prog="trial.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", metavar="KELVRIN_SIM", nargs="?", help="the program to dive with")
    parser.add_argument("cases", metavar="CASE", nargs="*", help="the cases to run (--list names them)")
    parser.add_argument("--interposer", metavar="PATH", help="the interposer to preload (fault_interposer.so)")
    parser.add_argument("--all", action="store_true", help="every case: the long campaign")
    parser.add_argument("--list", action="store_true", help="prints the name of every case, and does nothing else")
    parser.add_argument("--list-short", action="store_true", help="prints the names of the short campaign's cases")
    given = script_arguments(parser)
    if given.list or given.list_short:
        print("\n".join(case.name for case in CASES if given.list or case.short))
        return 0
    if given.program is None or given.interposer is None or not Path(given.interposer).is_file():
        parser.error("give the program and --interposer, both built")
    unknown = [name for name in given.cases if name not in BY_NAME]
    if unknown:
        parser.error(f"no case is called {', '.join(unknown)} (--list names them)")
    chosen = [BY_NAME[name] for name in given.cases] or [case for case in CASES if given.all or case.short]
    failed = [case.name for case in chosen if not run_case(given.program, Path(given.interposer).resolve(), case)]
    print(f"{len(chosen) - len(failed)} of {len(chosen)} cases passed" + (f"; failed: {' '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
