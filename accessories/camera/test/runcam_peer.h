/*
 * Plays the camera's end of the serial link for tests. Each packet written to the port is checked,
 * noted as a word for told() and, unless it is command 1, answered at once. The public fields
 * shape the answers, and can withhold or damage them.
 */
#pragma once

#include "core/math/crc.h"
#include "tests/support/serial_port.h"

#include <utility>

namespace test {

/// A RunCam that notes what it is told, as words.
class RunCamPeer {
public:
    RunCamPeer(MemoryPort& port, uint16_t its_features) : features(its_features), _port(port)
    {
        port.on_write = [this](std::span<const uint8_t> packet) { receive(packet); };
    }
    // The callback holds this object's address, so it must not outlast it.
    ~RunCamPeer() { _port.on_write = nullptr; }

    /// Since the last call, separated by spaces.
    std::string told() { return std::exchange(_told, {}); }

    uint16_t features = 0;
    uint8_t protocol_version = 1;
    bool silent = false;
    // Counts down with each reply built, including those that silent holds back.
    int replies_to_damage = 0;

private:
    void receive(std::span<const uint8_t> packet)
    {
        static constexpr const char* WORDS[][6] = {{"info"},
                                                   {"wifi", "power", "mode", "start", "stop"},
                                                   {"", "set", "left", "right", "up", "down"},
                                                   {"release"},
                                                   {"", "open", "close"}};
        // Running the CRC over a packet together with its own CRC byte leaves 0.
        const bool sound = packet[0] == 0xCC && crc8_dvb_s2_update(0, packet) == 0;
        const uint8_t command = packet[1];
        _told += (_told.empty() ? "" : " ");
        // Four bytes are header, command, parameter and CRC, so command 2 with parameter 1 is
        // "set"; a shorter packet takes the first word.
        _told += sound ? WORDS[command][packet.size() == 4 ? packet[2] : 0] : "garbage";

        if (command == 0) {
            reply({0xCC, protocol_version, uint8_t(features), uint8_t(features >> 8)});
        } else if (command != 1) {
            reply(command == 4 ? Bytes{0xCC, 0x11} : Bytes{0xCC});
        }
    }

    void reply(Bytes bytes)
    {
        // Flips the lowest bit of the CRC while there are replies left to damage.
        bytes.push_back(crc8_dvb_s2_update(0, bytes) ^ (replies_to_damage-- > 0));
        if (!silent) {
            _port.feed({0x00}); // line noise
            _port.feed(bytes);
        }
    }

    MemoryPort& _port;
    std::string _told;
};

} // namespace test
