"""Reads a flight log by its own FMT records."""
import collections
import struct

LETTERS = dict(zip("bBhHiIfdqQcCeELM", "bBhHiIfdqQhHiIiB"), n="4s", N="16s", Z="64s", a="64s")
FMT_ID = 128


def read(log):
    """The records by name, each a dictionary from label to raw value. A record cut off at the end is left out."""
    formats = {FMT_ID: ("FMT", struct.Struct("<BB4s16s64s"), "Type,Length,Name,Format,Columns".split(","))}
    records, offset = collections.defaultdict(list), 0
    while offset + 3 <= len(log):
        assert log[offset : offset + 2] == b"\xa3\x95", f"no record starts at byte {offset}"
        name, layout, labels = formats[log[offset + 2]]
        if offset + 3 + layout.size > len(log):
            break
        values = [v.split(b"\0")[0].decode("latin-1") if isinstance(v, bytes) else v
                  for v in layout.unpack_from(log, offset + 3)]
        records[name].append(dict(zip(labels, values)))
        offset += 3 + layout.size
        if name == "FMT":
            number, _, new_name, letters, columns = values
            formats[number] = (new_name, struct.Struct("<" + "".join(map(LETTERS.get, letters))), columns.split(","))
    return records
