"""MAVLink as a ground station speaks it. Written out by hand, so that it shares nothing with the vehicle's codec."""
import hashlib
import struct
from types import SimpleNamespace

# id, name, CRC extra, wire layout, field names
MESSAGES = [
    (0, "HEARTBEAT", 50, "IBBBBB", "custom_mode type autopilot base_mode system_status mavlink_version"),
    (1, "SYS_STATUS", 124, "IIIHHhHHHHHHb",
     "onboard_control_sensors_present onboard_control_sensors_enabled onboard_control_sensors_health load "
     "voltage_battery current_battery drop_rate_comm errors_comm errors_count1 errors_count2 errors_count3 "
     "errors_count4 battery_remaining"),
    (11, "SET_MODE", 89, "IBB", "custom_mode target_system base_mode"),
    (20, "PARAM_REQUEST_READ", 214, "hBB16s", "param_index target_system target_component param_id"),
    (21, "PARAM_REQUEST_LIST", 159, "BB", "target_system target_component"),
    (22, "PARAM_VALUE", 220, "fHH16sB", "param_value param_count param_index param_id param_type"),
    (23, "PARAM_SET", 168, "fBB16sB", "param_value target_system target_component param_id param_type"),
    (30, "ATTITUDE", 39, "Iffffff", "time_boot_ms roll pitch yaw rollspeed pitchspeed yawspeed"),
    (33, "GLOBAL_POSITION_INT", 104, "IiiiihhhH", "time_boot_ms lat lon alt relative_alt vx vy vz hdg"),
    (36, "SERVO_OUTPUT_RAW", 222, "IHHHHHHHHBHHHHHHHH",
     "time_usec servo1_raw servo2_raw servo3_raw servo4_raw servo5_raw servo6_raw servo7_raw servo8_raw port "
     "servo9_raw servo10_raw servo11_raw servo12_raw servo13_raw servo14_raw servo15_raw servo16_raw"),
    (40, "MISSION_REQUEST", 230, "HBBB", "seq target_system target_component mission_type"),
    (43, "MISSION_REQUEST_LIST", 132, "BBB", "target_system target_component mission_type"),
    (44, "MISSION_COUNT", 221, "HBBBI", "count target_system target_component mission_type opaque_id"),
    (47, "MISSION_ACK", 153, "BBBBI", "target_system target_component type mission_type opaque_id"),
    (51, "MISSION_REQUEST_INT", 196, "HBBB", "seq target_system target_component mission_type"),
    (69, "MANUAL_CONTROL", 243, "hhhhHB", "x y z r buttons target"),
    (73, "MISSION_ITEM_INT", 38, "ffffiifHHBBBBBB",
     "param1 param2 param3 param4 x y z seq command target_system target_component frame current autocontinue "
     "mission_type"),
    (74, "VFR_HUD", 20, "ffffhH", "airspeed groundspeed alt climb heading throttle"),
    (76, "COMMAND_LONG", 152, "fffffffHBBB",
     "param1 param2 param3 param4 param5 param6 param7 command target_system target_component confirmation"),
    (77, "COMMAND_ACK", 143, "HBBiBB", "command result progress result_param2 target_system target_component"),
    (110, "FILE_TRANSFER_PROTOCOL", 84, "BBB251s", "target_network target_system target_component payload"),
    (111, "TIMESYNC", 34, "qqBB", "tc1 ts1 target_system target_component"),
    (117, "LOG_REQUEST_LIST", 128, "HHBB", "start end target_system target_component"),
    (118, "LOG_ENTRY", 56, "IIHHH", "time_utc size id num_logs last_log_num"),
    (119, "LOG_REQUEST_DATA", 116, "IIHBB", "ofs count id target_system target_component"),
    (120, "LOG_DATA", 134, "IHB90s", "ofs id count data"),
    (122, "LOG_REQUEST_END", 203, "BB", "target_system target_component"),
    (126, "SERIAL_CONTROL", 220, "IHBBB70sBB",
     "baudrate timeout device flags count data target_system target_component"),
    (191, "MAG_CAL_PROGRESS", 92, "fffBBBBB10s",
     "direction_x direction_y direction_z compass_id cal_mask cal_status attempt completion_pct completion_mask"),
    (244, "MESSAGE_INTERVAL", 95, "iH", "interval_us message_id"),
    (251, "NAMED_VALUE_FLOAT", 170, "If10s", "time_boot_ms value name"),
    (253, "STATUSTEXT", 83, "B50sHB", "severity text id chunk_seq"),
    (256, "SETUP_SIGNING", 71, "QBB32s", "initial_timestamp target_system target_component secret_key"),
    (11000, "DEVICE_OP_READ", 134, "IBBBBB40sBBB",
     "request_id target_system target_component bustype bus address busname regstart count bank"),
    (11001, "DEVICE_OP_READ_REPLY", 15, "IBBB128sB", "request_id result regstart count data bank"),
    (11002, "DEVICE_OP_WRITE", 234, "IBBBBB40sBB128sB",
     "request_id target_system target_component bustype bus address busname regstart count data bank"),
    (11003, "DEVICE_OP_WRITE_REPLY", 64, "IB", "request_id result"),
]
BY_ID = {row[0]: row for row in MESSAGES}
BY_NAME = {row[1]: row for row in MESSAGES}


def checksum(data, extra):
    crc = 0xFFFF
    for byte in data + bytes([extra]):
        byte ^= crc & 0xFF
        byte = (byte ^ byte << 4) & 0xFF
        crc = crc >> 8 ^ byte << 8 ^ byte << 3 ^ byte >> 4
    return struct.pack("<H", crc)


def signature(key, frame):
    """Of a frame up to and including its link id and timestamp."""
    return hashlib.sha256(key + frame).digest()[:6]


def encode(name, fields, sequence=0, source=(255, 190), version=2, signing=None):
    """One frame. Fields that are not given are zero. `signing` is (key, link id, timestamp)."""
    number, _, extra, layout, names = BY_NAME[name]
    values = dict(zip(names.split(), struct.unpack("<" + layout, bytes(struct.calcsize("<" + layout)))))
    assert set(fields) <= set(values), f"{name} lacks some of {set(fields)}"
    payload = struct.pack("<" + layout, *(values | fields).values())
    if version == 1:
        body = bytes([len(payload), sequence, *source, number]) + payload
        return b"\xfe" + body + checksum(body, extra)

    payload = payload.rstrip(b"\0") or b"\0"
    body = bytes([len(payload), bool(signing), 0, sequence, *source]) + number.to_bytes(3, "little") + payload
    frame = b"\xfd" + body + checksum(body, extra)
    if signing:
        key, link, timestamp = signing
        frame += bytes([link]) + timestamp.to_bytes(6, "little")
        frame += signature(key, frame)
    return frame


def decode(datagram):
    """The frames of a datagram. One that is not in the table has no name, and only its envelope."""
    while len(datagram) >= 8:
        if datagram[0] not in (0xFD, 0xFE):
            datagram = datagram[1:]
            continue
        version = 2 if datagram[0] == 0xFD else 1
        start = 10 if version == 2 else 6
        end = start + datagram[1]
        signed = version == 2 and datagram[2] & 1
        raw, datagram = datagram[: end + 2 + 13 * signed], datagram[end + 2 + 13 * signed :]
        number = int.from_bytes(raw[7:10], "little") if version == 2 else raw[5]
        source = tuple(raw[5:7] if version == 2 else raw[3:5])
        message = SimpleNamespace(name=None, msgid=number, version=version, signed=signed, source=source, raw=raw,
                                  sequence=raw[4] if version == 2 else raw[2])
        if number in BY_ID:
            _, message.name, extra, layout, names = BY_ID[number]
            assert raw[end : end + 2] == checksum(raw[1:end], extra), f"damaged frame {raw.hex()}"
            values = struct.unpack_from("<" + layout, raw[start:end] + bytes(255))
            vars(message).update(zip(names.split(), values))
        yield message


def text_of(field):
    return field.split(b"\0")[0].decode(errors="replace")
