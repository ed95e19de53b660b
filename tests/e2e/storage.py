#!/usr/bin/env python3
"""The storage file through a disk that fills or turns read-only, and a second vehicle on a running one's storage:
storage.py KELVRIN_SIM [CASE]

The disk cases mount a small tmpfs, and so need root; without it they end with status 77, which CTest counts as a
skip.
"""
import contextlib
import errno
import os
import subprocess
import sys
from pathlib import Path

import protocol
from harness import LIBC, PATIENCE_S, Simulator, run_cases, upload_waypoints

SKIPPED = 77
CLONE_NEWNS = 0x00020000
WARNING = 4
SAVED_AGAIN = "Storage saved again"
# Waypoints: the first item is home, which the vehicle keeps for itself.
LATITUDES = [475_000_000, 475_001_000, 475_002_000]


def mounts_of_its_own():
    """Moves this process and those that it starts from now on into a mount namespace of their own, which the kernel
    takes down with the last of them, and every mount in it. The test may be killed before it can unmount."""
    if LIBC.unshare(CLONE_NEWNS) == 0:
        subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True)


@contextlib.contextmanager
def small_disk(folder):
    """A tmpfs of its own, with room for the storage file and its next image, unmounted whatever happens."""
    disk = Path(folder, "disk")
    disk.mkdir()
    if os.geteuid() == 0:
        mounts_of_its_own()
    # A signal may come while mount runs, after it has mounted: from here on the disk is unmounted whatever happens.
    try:
        mounted = os.geteuid() == 0 and subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", disk], capture_output=True).returncode == 0
        if not mounted:
            print("skipped: mounting a tmpfs for the storage folder needs root")
            sys.exit(SKIPPED)
        yield disk
    finally:
        if disk.is_mount() and subprocess.run(["umount", disk]).returncode != 0:
            subprocess.run(["umount", "--lazy", disk], check=True)


def remount(disk, mode):
    subprocess.run(["mount", "-o", f"remount,{mode}", disk], check=True)


def fill(disk):
    """A file that takes all the room that is left."""
    filler = Path(disk, "filler")
    with filler.open("wb", buffering=0) as file:
        try:
            while True:
                file.write(bytes(4096))
        except OSError as error:
            assert error.errno == errno.ENOSPC, error
    return filler


def download(gcs):
    count = gcs.request("MISSION_REQUEST_LIST", {}, "MISSION_COUNT").count
    return [gcs.request("MISSION_REQUEST_INT", {"seq": seq}, "MISSION_ITEM_INT", lambda m: m.seq == seq).x
            for seq in range(1, count)]


def severity_of(gcs, text):
    return next(m.severity for m in gcs.received if m.name == "STATUSTEXT" and protocol.text_of(m.text) == text)


def change_on_a_failing_disk(sim, make_it_fail, failure):
    """A parameter and a mission, acknowledged while the disk refuses them, and the station told once."""
    gcs = sim.connect()
    gcs.wait_for_text("AHRS: EKF3 active")
    make_it_fail()
    gcs.set_parameter("SCR_USER1", 42)
    upload_waypoints(gcs, LATITUDES)
    gcs.wait_for_text(failure)
    assert severity_of(gcs, failure) == WARNING
    return gcs


def kept(program, folder, disk):
    with Simulator(program, folder, "-s", disk) as sim:
        gcs = sim.connect()
        assert gcs.get_parameter("SCR_USER1") == 42
        assert download(gcs) == LATITUDES


def full_disk(program, folder):
    with small_disk(folder) as disk:
        with Simulator(program, folder, "-s", disk) as sim:
            filler = None

            def fill_it():
                nonlocal filler
                filler = fill(disk)

            gcs = change_on_a_failing_disk(sim, fill_it, "Storage save failed: No space left on device")
            # Past the first retries, which fail as quietly as they should.
            gcs.listen(4)
            assert gcs.texts.count("Storage save failed: No space left on device") == 1, gcs.texts
            assert SAVED_AGAIN not in gcs.texts
            assert not Path(disk, "Kelvrin.stg.new").exists()

            filler.unlink()
            gcs.wait_for_text(SAVED_AGAIN)
            assert severity_of(gcs, SAVED_AGAIN) == WARNING
            gcs.listen(1)
            assert gcs.texts.count(SAVED_AGAIN) == 1, gcs.texts
            assert sim.terminate() == 0
        kept(program, folder, disk)


def read_only_disk(program, folder):
    with small_disk(folder) as disk:
        with Simulator(program, folder, "-s", disk) as sim:
            gcs = change_on_a_failing_disk(sim, lambda: remount(disk, "ro"), "Storage save failed: Read-only file system")
            # The first retry fails too, and the next is two seconds after it: the clean stop's own try saves.
            gcs.listen(1.5)
            remount(disk, "rw")
            assert sim.terminate() == 0
            assert SAVED_AGAIN not in gcs.texts
        kept(program, folder, disk)


def listing(folder):
    return {path.name: path.read_bytes() for path in sorted(Path(folder).iterdir())}


def second_vehicle(program, folder):
    state = Path(folder, "state")
    elsewhere = Path(folder, "elsewhere")
    elsewhere.mkdir()
    with Simulator(program, folder, "-s", state) as first:
        gcs = first.connect()
        gcs.set_parameter("SCR_USER2", 7)
        gcs.listen(1.5)  # on the disk
        # A leftover image, as a kill leaves it, which only the vehicle that holds the folder may clear away.
        Path(state, "Kelvrin.stg.new").write_bytes(b"cut short")
        before = listing(state)

        with Simulator(program, elsewhere, "-s", state) as second:
            assert second.process.wait(PATIENCE_S) == 1
            assert f"Storage folder {state} is in use by another vehicle\n".encode() in second.console()
        assert listing(state) == before
        assert not Path(elsewhere, "logs").exists()
        assert first.terminate() == 0

    with Simulator(program, folder, "-s", state) as restarted:
        assert restarted.connect().get_parameter("SCR_USER2") == 7
        restarted.process.kill()
        restarted.process.wait()

    # The lock went with the killed process.
    with Simulator(program, folder, "-s", state) as after_kill:
        after_kill.connect()
        assert after_kill.terminate() == 0


if __name__ == "__main__":
    run_cases(full_disk, read_only_disk, second_vehicle)
