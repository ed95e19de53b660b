#!/usr/bin/env python3
"""The storage file through a disk that fills or turns read-only, and a second vehicle on a running one's storage:
storage.py KELVRIN_SIM [CASE]

The disk cases mount a small tmpfs, which takes root or, for any other user, a user namespace; where the system allows
neither, they end with status 77, which CTest counts as a skip.
"""
import contextlib
import ctypes
import errno
import os
import sys
import time
from pathlib import Path

import protocol
from harness import LIBC, PATIENCE_S, Simulator, run_cases, upload_waypoints
from process import FLOAT, record, records_of

SKIPPED = 77
CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
MS_RDONLY, MS_REMOUNT, MS_REC, MS_PRIVATE = 1, 32, 1 << 14, 1 << 18
MNT_DETACH = 2
TMPFS_OPTIONS = b"size=256k,mode=0755"
WARNING = 4
SAVED_AGAIN = "Storage saved again"
SCR_USER2 = (2, 402)  # its key and element in the storage file
# Waypoints: the first item is home, which the vehicle keeps for itself.
LATITUDES = [475_000_000, 475_001_000, 475_002_000]


def mounts_of_its_own():
    """Moves this process and those that it starts from now on into a mount namespace of their own, which the kernel
    takes down with the last of them, and every mount in it. The test may be killed before it can unmount. A user other
    than root gets a user namespace too, in which this process may mount, while the programs that it starts run as that
    user without its privileges. Says whether this process may mount now."""
    if os.geteuid() == 0:
        if LIBC.unshare(CLONE_NEWNS) == 0:
            LIBC.mount(None, b"/", None, MS_REC | MS_PRIVATE, None)
        return True
    user, group = os.geteuid(), os.getegid()
    if LIBC.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
        return False
    Path("/proc/self/setgroups").write_text("deny")
    Path("/proc/self/uid_map").write_text(f"{user} {user} 1")
    Path("/proc/self/gid_map").write_text(f"{group} {group} 1")
    return LIBC.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0


def can_have_a_disk():
    """Whether the disk cases can mount their disk here, as a process of their own would find."""
    child = os.fork()
    if child == 0:
        os._exit(0 if mounts_of_its_own() else 1)
    return os.waitpid(child, 0)[1] == 0


def mount(disk, flags=0):
    if LIBC.mount(b"tmpfs", bytes(disk), b"tmpfs", flags, TMPFS_OPTIONS) != 0:
        raise OSError(ctypes.get_errno(), f"mount {disk}")


@contextlib.contextmanager
def small_disk(folder):
    """A tmpfs of its own, with room for the storage file and its next image, unmounted whatever happens."""
    disk = Path(folder, "disk")
    disk.mkdir()
    if not mounts_of_its_own():
        print("skipped: mounting a tmpfs for the storage folder needs root or a user namespace")
        sys.exit(SKIPPED)
    # A signal may come just after the mount: from here on the disk is unmounted whatever happens.
    try:
        mount(disk)
        yield disk
    finally:
        if disk.is_mount() and LIBC.umount2(bytes(disk), 0) != 0 and LIBC.umount2(bytes(disk), MNT_DETACH) != 0:
            raise OSError(ctypes.get_errno(), f"umount {disk}")


def remount(disk, mode):
    mount(disk, MS_REMOUNT | (MS_RDONLY if mode == "ro" else 0))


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
    """A parameter and a mission, acknowledged while the disk refuses them, and the station told once. Gives the
    station, and the time at which it heard of the failure."""
    heard_at = {}
    gcs = sim.connect(on_text=lambda text: heard_at.setdefault(text, time.monotonic()))
    gcs.wait_for_text("AHRS: EKF3 active")
    make_it_fail()
    gcs.set_parameter("SCR_USER1", 42)
    upload_waypoints(gcs, LATITUDES)
    gcs.wait_for_text(failure)
    assert severity_of(gcs, failure) == WARNING
    return gcs, heard_at[failure]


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

            gcs, _ = change_on_a_failing_disk(sim, fill_it, "Storage save failed: No space left on device")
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
            gcs, failed_at = change_on_a_failing_disk(sim, lambda: remount(disk, "ro"),
                                                      "Storage save failed: Read-only file system")
            # The first retry fails too, and the next is two seconds after it: the clean stop's own try saves. The time
            # counts from the failure, which a slow station hears while its upload still goes on.
            gcs.listen(failed_at + 1.5 - time.monotonic())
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
        # By then it has made the changes of its own that it saves at its first start, and a save of the value holds
        # them too: once that is on the disk, the vehicle has nothing left to write.
        gcs.wait_for_text("AHRS: EKF3 active")
        gcs.set_parameter("SCR_USER2", 7)
        gcs.wait_until("the value is on the disk",
                       lambda: record(*SCR_USER2, FLOAT, 7) in records_of(Path(state, "Kelvrin.stg").read_bytes()))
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
