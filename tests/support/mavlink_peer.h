/*
 * Plays the remote side of a MAVLink link over a MemoryPort. Outgoing messages are framed and fed
 * to the port as received bytes; whatever the code under test has sent is taken from the port and
 * parsed back into frames. The port is borrowed and must outlive the peer.
 */
#pragma once

#include "mavlink/parser.h"
#include "tests/support/serial_port.h"

namespace test {

/// A MAVLink component at the far end of a serial port.
class MavlinkPeer {
public:
    MavlinkPeer(MemoryPort& port, uint8_t sysid, uint8_t compid) : _port(port), _sysid(sysid), _compid(compid) {}

    template <typename Message>
    void send(const Message& message)
    {
        mavlink::FrameBuffer buffer;
        // The sequence number wraps from 255 to 0. The result of find_message() is dereferenced,
        // so Message must be a type that it knows.
        _port.feed(mavlink::build_frame(buffer, {.seq = _sequence++, .sysid = _sysid, .compid = _compid},
                                        *mavlink::find_message(Message::ID), mavlink::encode(message)));
    }

    /// Everything that has arrived since the last take.
    std::vector<mavlink_message_t> take_frames()
    {
        std::vector<mavlink_message_t> frames;
        const Bytes bytes = _port.take_sent();
        for (size_t fed = 0; fed < bytes.size();) {
            // One call may accept only part of the bytes, so the frames are drained before the
            // rest is offered.
            fed += _parser.feed(std::span(bytes).subspan(fed));
            for (mavlink_message_t frame; _parser.next(frame);) {
                frames.push_back(frame);
            }
        }
        return frames;
    }

    /// The same, keeping only one kind.
    template <typename Message>
    std::vector<Message> take()
    {
        // Frames of other kinds are taken from the port as well and dropped, so a later take()
        // will not find them.
        std::vector<Message> messages;
        for (const mavlink_message_t& frame : take_frames()) {
            if (frame.msgid == Message::ID) {
                messages.push_back(mavlink::decode<Message>(frame));
            }
        }
        return messages;
    }

private:
    MemoryPort& _port;
    const uint8_t _sysid;
    const uint8_t _compid;
    uint8_t _sequence = 0;
    mavlink::Parser _parser;
};

} // namespace test
