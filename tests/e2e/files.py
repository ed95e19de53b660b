#!/usr/bin/env python3
"""Host files, the packed parameters and the mission, over FTP: files.py KELVRIN_SIM [CASE]"""
import errno
import random
import struct
import zlib
from pathlib import Path

import ftp
import protocol
from harness import Simulator, run_cases

PARAMETER_FILE, PARAMETER_MAGIC = "@PARAM/param.pck", 0x671B
MISSION_FILE, MISSION_MAGIC = "@MISSION/mission.dat", 0x763D
VALUE_LAYOUTS = {1: "<b", 2: "<h", 3: "<i", 4: "<f"}
ITEM = struct.Struct("<4fiifHHBBBBBB")
INVALID, DENIED = (ftp.FAIL_ERRNO, errno.EINVAL), (ftp.FAIL_ERRNO, errno.EACCES)
LINKED_ROUNDS = 5


def refusal(action, *arguments):
    try:
        action(*arguments)
    except ftp.Refused as refused:
        return refused.args
    return None


def host_files(program, folder):
    large, small = random.Random(1).randbytes(50_000), random.Random(2).randbytes(1000)
    Path(folder, "large.bin").write_bytes(large)
    with Simulator(program, folder) as sim:
        client = ftp.Client(sim.connect())
        data, bursts = client.burst_read(f"{folder}/large.bin")
        assert data == large and 3 <= bursts < 10, bursts

        client.ask(ftp.MAKE_FOLDER, b"notes")
        client.write("notes/a.bin", large[:2000])
        client.write("notes/a.bin", small)
        assert Path(folder, "notes/a.bin").read_bytes() == small
        assert client.read("notes/a.bin") == small
        assert client.list("notes") == {"D.", "D..", "Fa.bin\t1000"}
        uninverted_crc = zlib.crc32(small, 0xFFFFFFFF) ^ 0xFFFFFFFF
        assert client.ask(ftp.CRC32, b"notes/a.bin").data == struct.pack("<I", uninverted_crc)

        client.ask(ftp.REMOVE, b"notes/a.bin")
        assert not Path(folder, "notes/a.bin").exists()
        assert refusal(client.read, "notes/a.bin") == (ftp.NOT_FOUND,)

        Path(folder, "outside").symlink_to("/etc")
        for path in "/etc/passwd", "../../../../../../etc/passwd", "outside/passwd":
            assert refusal(client.read, path) == (ftp.FAIL_ERRNO, errno.EACCES), path


def storage_file(program, folder):
    """As the simulator lays it out, the working directory holds the storage file, and with it the signing key."""
    stored = Path(folder, "Kelvrin.stg")
    refused, missing = (ftp.FAIL_ERRNO, errno.EACCES), (ftp.NOT_FOUND,)
    # A script's io library is held to the same reach.
    Path(folder, "scripts").mkdir()
    Path(folder, "scripts/peek.lua").write_text("""
        local function peek()
            if param:get('SCR_USER1') == 0 then return peek, 50 end
            for _, name in ipairs({'Kelvrin.stg', '@ROMFS/link', 'notes.txt'}) do
                gcs:send_text(6, name .. (io.open(name, 'rb') and ' opened' or ' refused'))
            end
        end
        return peek()""")
    with Simulator(program, folder, defaults=["SCR_ENABLE 1"]) as sim:
        gcs = sim.connect()
        client = ftp.Client(gcs)
        client.ask(ftp.MAKE_FOLDER, b"@ROMFS")
        Path(folder, "@ROMFS/link").symlink_to(stored)
        reads = [("Kelvrin.stg", refused), ("./Kelvrin.stg", refused), (str(stored), refused),
                 ("@ROMFS/../Kelvrin.stg", refused), ("@ROMFS/link", refused), ("other.bin", refused),
                 ("@SYS/../Kelvrin.stg", missing), ("@MISSION/../Kelvrin.stg", missing)]
        others = [ftp.CREATE, ftp.OPEN_FOR_WRITING, ftp.REMOVE, ftp.REMOVE_FOLDER, ftp.CRC32]
        # A save replaces the file, and a hard link made before it is then a copy of the older image and no longer the
        # storage file. The vehicle saves what it settles of its own at its start, at a time that a slow machine puts
        # off, so the answers count only when the link was the storage file from before the first to after the last.
        for _ in range(LINKED_ROUNDS):
            Path(folder, "other.bin").unlink(missing_ok=True)
            Path(folder, "other.bin").hardlink_to(stored)
            answers = [refusal(client.read, path) for path, _ in reads]
            answers += [refusal(client.ask, opcode, b"Kelvrin.stg") for opcode in others]
            listed = client.list(".")
            if stored.samefile(Path(folder, "other.bin")):
                break
        else:
            raise AssertionError(f"the storage file was replaced in each of {LINKED_ROUNDS} rounds")
        assert answers == [answer for _, answer in reads] + [refused] * len(others), list(zip(reads + others, answers))
        assert not any(entry.startswith(("FKelvrin.stg", "Fother.bin")) for entry in listed), listed
        assert stored.stat().st_size == 16384

        client.write("notes.txt", b"an ordinary file")
        assert client.read("notes.txt") == b"an ordinary file"

        gcs.set_parameter("SCR_USER1", 1)
        # The parameter's save replaces the file, which leaves a hard link made before it with the older image; a
        # symbolic link follows the name.
        for text in "Kelvrin.stg refused", "@ROMFS/link refused", "notes.txt opened":
            gcs.wait_for_text(text)


def unpack_entries(data):
    """The name, type and value of each entry, in the file's order, and the total size that the header gives."""
    magic, count, total = struct.unpack_from("<HHH", data)
    entries, name, offset = [], b"", 6
    while offset < len(data):
        if data[offset] == 0:
            offset += 1  # padding
            continue
        kind, shared, stored = data[offset], data[offset + 1] & 15, (data[offset + 1] >> 4) + 1
        name = name[:shared] + data[offset + 2 : offset + 2 + stored]
        start = offset + 2 + stored
        offset = start + struct.calcsize(VALUE_LAYOUTS[kind])
        assert start // ftp.CHUNK == (offset - 1) // ftp.CHUNK, f"the value of {name} lies in two blocks"
        entries.append((name.decode(), kind, struct.unpack_from(VALUE_LAYOUTS[kind], data, start)[0]))
    assert (magic, count) == (PARAMETER_MAGIC, len(entries))
    return entries, total


def unpack_parameters(data):
    entries, total = unpack_entries(data)
    values = {name: value for name, _, value in entries}
    assert len(values) == len(entries), "two entries share a name"
    return values, total


def pack_parameters(entries, count=None):
    body = b"".join(bytes([kind, len(name) - 1 << 4]) + name.encode() + struct.pack(VALUE_LAYOUTS[kind], value)
                    for name, kind, value in entries)
    return struct.pack("<HHH", PARAMETER_MAGIC, count or len(entries), 6 + len(body)) + body


def lua_bytes(data):
    return '"' + "".join(f"\\{byte}" for byte in data) + '"'


def parameter_file(program, folder):
    good = [("FS_TEMP_MAX", 1, 70), ("NO_SUCH_NAME", 2, 1), ("FS_PRESS_MAX", 3, 2**24 + 1)]
    # COMPASS_OFFS_MAX is 1800: the offset is refused at any time.
    beyond_the_offsets = pack_parameters(good[:1] + [("COMPASS_OFS_X", 4, 2500)] + good[1:])
    # A script's io library writes the file as FTP does.
    Path(folder, "scripts").mkdir()
    Path(folder, "scripts/upload.lua").write_text(f"""
        local function upload()
            if param:get('SCR_USER1') == 0 then return upload, 50 end
            local file = io.open('@PARAM/param.pck', 'wb')
            file:write({lua_bytes(beyond_the_offsets)})
            local closed, why = file:close()
            gcs:send_text(6, 'upload ' .. tostring(closed) .. ', ' .. tostring(why))
        end
        return upload()""")
    with Simulator(program, folder, defaults=["THR_DZ 50 @READONLY", "SCR_ENABLE 1"]) as sim:
        gcs = sim.connect()
        client = ftp.Client(gcs)
        gcs.wait_for_text("AHRS: EKF3 active")  # it has stopped changing its own parameters
        listed = gcs.download_parameters()
        packed, total = unpack_parameters(client.burst_read(PARAMETER_FILE)[0])
        assert list(packed) == list(listed) and total == len(listed)
        differing = {name for name in listed if struct.pack("f", listed[name]) != struct.pack("f", packed[name])}
        assert differing <= {"BARO1_GND_PRESS", "BARO2_GND_PRESS"}, differing  # these follow the surface
        part, _ = unpack_parameters(client.read(PARAMETER_FILE + "?start=10&count=5"))
        assert list(part.items()) == list(listed.items())[10:15]

        assert refusal(client.write, PARAMETER_FILE, pack_parameters(good, count=4)) == INVALID
        # A value that the vehicle refuses keeps the whole file out, and is named to the pilot.
        assert refusal(client.write, PARAMETER_FILE, beyond_the_offsets) == DENIED
        gcs.wait_for_text("Param write denied (COMPASS_OFS_X)")
        assert refusal(client.write, PARAMETER_FILE, pack_parameters(good + [("THR_DZ", 2, 80)])) == DENIED
        gcs.wait_for_text("Param write denied (THR_DZ)")
        gcs.set_parameter("SCR_USER1", 1)
        gcs.wait_for_text("upload nil, Permission denied")
        for name in "FS_TEMP_MAX", "FS_PRESS_MAX", "COMPASS_OFS_X", "THR_DZ":
            assert gcs.get_parameter(name) == listed[name], name
        assert sim.terminate() == 0

    with Simulator(program, folder) as sim:
        client = ftp.Client(sim.connect())
        packed, _ = unpack_parameters(client.burst_read(PARAMETER_FILE)[0])
        assert [packed[name] for name in ("FS_TEMP_MAX", "FS_PRESS_MAX", "COMPASS_OFS_X")] == [
            listed[name] for name in ("FS_TEMP_MAX", "FS_PRESS_MAX", "COMPASS_OFS_X")]
        client.write(PARAMETER_FILE, pack_parameters(good + [("THR_DZ", 2, 100)]))
        assert sim.terminate() == 0

    with Simulator(program, folder) as sim:
        packed, _ = unpack_parameters(ftp.Client(sim.connect()).burst_read(PARAMETER_FILE)[0])
        assert (packed["FS_TEMP_MAX"], packed["FS_PRESS_MAX"], packed["THR_DZ"]) == (70, 2**24 + 1, 100)


def refused_parameter_file_unseen(program, folder):
    """A file that is refused is judged without its values being set: a script that reads one of them all the while, a
    station that hears every announced value and the storage see only the value in force, however often it comes."""
    rounds, watched, refused_value, offset_beyond_its_bound = 60, "FS_TEMP_MAX", 70, 2500
    Path(folder, "scripts").mkdir()
    Path(folder, "scripts/watch.lua").write_text(f"""
        local in_force = param:get('{watched}')
        local reads, others = 0, 0
        local function watch()
            for _ = 1, 50 do
                local value = param:get('{watched}')
                reads = reads + 1
                if value ~= in_force then
                    others = others + 1
                    if others <= 3 then gcs:send_text(4, 'saw {watched} ' .. tostring(value)) end
                end
            end
            if param:get('SCR_USER1') ~= 0 then
                gcs:send_text(6, string.format('read {watched} %d times: %d others', reads, others))
                return
            end
            return watch, 1
        end
        return watch, 1""")
    with Simulator(program, folder, defaults=["SCR_ENABLE 1"]) as sim:
        gcs = sim.connect()
        client = ftp.Client(gcs)
        gcs.wait_for_text("AHRS: EKF3 active")  # it has stopped changing its own parameters
        announced = []
        hear = gcs.poll

        def poll():
            messages = hear()
            announced.extend(message.param_value for message in messages
                             if message.name == "PARAM_VALUE" and protocol.text_of(message.param_id) == watched)
            return messages

        gcs.poll = poll
        in_force = gcs.get_parameter(watched)
        assert in_force != refused_value
        # Every parameter, so that the judgement takes as long as a file can make it; the watched one first, with a
        # value that it would take alone, and at the end an offset beyond COMPASS_OFFS_MAX, which keeps the file out.
        entries, _ = unpack_entries(client.burst_read(PARAMETER_FILE)[0])
        kinds = {name: kind for name, kind, _ in entries}
        others = [entry for entry in entries if entry[0] not in (watched, "COMPASS_OFS_X")]
        file = pack_parameters([(watched, kinds[watched], refused_value), *others,
                                ("COMPASS_OFS_X", kinds["COMPASS_OFS_X"], offset_beyond_its_bound)])
        set_in_force = {"param_id": watched.encode(), "param_value": in_force}
        for _ in range(rounds):
            client.ask(ftp.CREATE, PARAMETER_FILE.encode())
            for offset in range(0, len(file), ftp.CHUNK):
                client.ask(ftp.WRITE, file[offset : offset + ftp.CHUNK], offset)
            # A set of the value in force has the I/O thread store and announce the parameter while the file is judged.
            gcs.send("PARAM_SET", **set_in_force)
            assert refusal(client.ask, ftp.TERMINATE) == DENIED
        gcs.wait_for_text("Param write denied (COMPASS_OFS_X)")
        gcs.set_parameter("SCR_USER1", 1)
        gcs.wait_until("the script reports", lambda: any(text.startswith(f"read {watched}") for text in gcs.texts))
        report = next(text for text in gcs.texts if text.startswith(f"read {watched}"))
        reads = int(report.split()[2])
        assert report.endswith(": 0 others") and reads > rounds * 50, report
        assert not [text for text in gcs.texts if text.startswith(f"saw {watched}")], gcs.texts
        assert announced and set(announced) == {in_force}, announced
        assert gcs.get_parameter(watched) == in_force
        assert sim.terminate() == 0

    with Simulator(program, folder) as sim:
        gcs = sim.connect()
        assert gcs.get_parameter(watched) == in_force, "as stored"
        packed, _ = unpack_parameters(ftp.Client(gcs).burst_read(PARAMETER_FILE)[0])
        assert packed[watched] == in_force


def pack_mission(commands):
    """Each item lies a little further north and deeper than the last."""
    items = [ITEM.pack(0, 0, 0, 0, 475_000_000 + seq, -85_000_000, -seq / 4, seq, command, 1, 1, 3, 0, 1, 0)
             for seq, command in enumerate(commands)]
    return struct.pack("<5H", MISSION_MAGIC, 0, 0, 0, len(items)) + b"".join(items)


def mission_file(program, folder):
    waypoint, unknown = 16, 9999
    mission = pack_mission([waypoint] * 600)  # enough to fill all three parts of its area
    with Simulator(program, folder) as sim:
        gcs = sim.connect()
        ftp.Client(gcs).write(MISSION_FILE, mission)
        assert sim.terminate() == 0, "while most of the mission still waits to be written back"

    with Simulator(program, folder) as sim:
        gcs = sim.connect()
        client = ftp.Client(gcs)
        for bad in pack_mission([waypoint, waypoint, unknown]), pack_mission([waypoint] * 3)[: -ITEM.size]:
            assert refusal(client.write, MISSION_FILE, bad) == INVALID

        stored, _ = client.burst_read(MISSION_FILE)
        after_home = 10 + ITEM.size  # the vehicle keeps item 0 for itself
        assert stored[:10] == mission[:10] and stored[after_home:] == mission[after_home:]
        last = gcs.request("MISSION_REQUEST_INT", {"seq": 599}, "MISSION_ITEM_INT")
        assert (last.x, last.z) == (475_000_599, -149.75)


if __name__ == "__main__":
    run_cases(host_files, storage_file, parameter_file, refused_parameter_file_unseen, mission_file)
