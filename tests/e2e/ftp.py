"""The client's side of MAVLink FTP."""
import struct
from types import SimpleNamespace

import protocol

TERMINATE, LIST, OPEN, READ, CREATE, WRITE, REMOVE, MAKE_FOLDER, REMOVE_FOLDER = 1, 3, 4, 5, 6, 7, 8, 9, 10
OPEN_FOR_WRITING, CRC32, BURST = 11, 14, 15
ACK = 128
FAIL_ERRNO, END_OF_FILE, NOT_FOUND = 2, 6, 10
HEADER = struct.Struct("<HBBBBBxI")
CHUNK = 239
SKIP = b"S"  # in a listing, for an entry whose name is too long for any reply


class Refused(Exception):
    """The arguments are the error and, for FAIL_ERRNO, the system's number."""


def parse(message):
    sequence, _, opcode, size, _, burst_complete, offset = HEADER.unpack_from(message.payload)
    return SimpleNamespace(sequence=sequence, ack=opcode == ACK, burst_complete=burst_complete, offset=offset,
                           data=message.payload[HEADER.size :][:size])


class Client:
    def __init__(self, gcs):
        self._gcs, self._sequence = gcs, 0

    def ask(self, opcode, data=b"", offset=0, size=None):
        """The first reply."""
        self._sequence += 128  # past all the replies to a burst
        self._sequence %= 65536
        payload = HEADER.pack(self._sequence, 0, opcode, size or len(data), 0, 0, offset) + data
        reply = parse(self._gcs.request("FILE_TRANSFER_PROTOCOL", {"payload": payload}, "FILE_TRANSFER_PROTOCOL",
                                        lambda message: parse(message).sequence == self._sequence + 1))
        if not reply.ack:
            raise Refused(*reply.data)
        return reply

    def _until_the_end(self, fetch):
        try:
            while True:
                fetch()
        except Refused as refusal:
            if refusal.args != (END_OF_FILE,):
                raise

    def read(self, path):
        self.ask(OPEN, path.encode())
        data = bytearray()
        self._until_the_end(lambda: data.extend(self.ask(READ, offset=len(data), size=CHUNK).data))
        self.ask(TERMINATE)
        return bytes(data)

    def burst_read(self, path):
        """The file, and how many bursts it took."""
        self.ask(OPEN, path.encode())
        data, bursts = bytearray(), []

        def replies():
            heard = [parse(message) for message in self._gcs.received if message.name == "FILE_TRANSFER_PROTOCOL"]
            return [reply for reply in heard if reply.sequence > self._sequence]

        def burst():
            self._gcs.received.clear()
            bursts.append(self.ask(BURST, offset=len(data), size=CHUNK))
            self._gcs.wait_until("the burst ends", lambda: any(r.burst_complete or not r.ack for r in replies()))
            for reply in replies():
                if reply.ack and reply.offset == len(data):
                    data.extend(reply.data)

        self._until_the_end(burst)
        self.ask(TERMINATE)
        return bytes(data), len(bursts)

    def write(self, path, data):
        self.ask(CREATE, path.encode())
        for offset in range(0, len(data), CHUNK):
            self.ask(WRITE, data[offset : offset + CHUNK], offset)
        self.ask(TERMINATE)

    def list(self, path):
        """The entries that name something: a skip entry counts toward the next page's offset, and no more."""
        entries = []
        self._until_the_end(lambda: entries.extend(self.ask(LIST, path.encode(), len(entries)).data.split(b"\0")[:-1]))
        return {protocol.text_of(entry) for entry in entries if entry != SKIP}
