/*
 * Builds the byte strings that telemetry peers send and takes apart those they receive, so that a
 * test can compare whole frames. Small field builders are joined with operator+, check functions
 * run over the joined body, and the frame builders add sync bytes, check and stuffing. Parsing
 * reports damage through gtest expectations and bounds-checked access. Transmitter keeps state
 * between calls: it hooks a MemoryPort, answers from its own settings and records the changes
 * asked of it.
 */
#pragma once

// The far ends of the telemetry ports, written from the protocols and sharing no code with the product.

#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <numeric>

namespace test {

inline Bytes operator+(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

inline Bytes ascii(std::string_view text)
{
    return {text.begin(), text.end()};
}

/// Fields of one width, least or most significant byte first.
inline Bytes little(size_t width, std::initializer_list<int64_t> values)
{
    Bytes bytes;
    for (const int64_t value : values) {
        for (size_t i = 0; i < width; i++) {
            // The cast to unsigned gives negative values their two's complement, and bytes beyond
            // the width are dropped: -100 in two bytes is 9C FF.
            bytes.push_back(uint8_t(uint64_t(value) >> (8 * i)));
        }
    }
    return bytes;
}

inline Bytes big(size_t width, std::initializer_list<int64_t> values)
{
    Bytes bytes;
    for (const int64_t value : values) {
        const Bytes field = little(width, {value});
        bytes.insert(bytes.end(), field.rbegin(), field.rend());
    }
    return bytes;
}

inline Bytes real(float value)
{
    return little(4, {std::bit_cast<uint32_t>(value)});
}

inline Bytes slice(const Bytes& bytes, size_t start, size_t count = SIZE_MAX)
{
    // Both ends are clamped, since subspan requires them to lie within the bytes; a start past the
    // end gives an empty result.
    start = std::min(start, bytes.size());
    const auto part = std::span(bytes).subspan(start, std::min(count, bytes.size() - start));
    return {part.begin(), part.end()};
}

/// By long division.
inline uint8_t crc8(const Bytes& bytes, unsigned polynomial = 0xD5)
{
    unsigned remainder = 0;
    // The appended zero byte pushes the last eight message bits through the remainder; for the
    // single byte 1 the result is the polynomial itself, D5.
    for (const uint8_t byte : bytes + Bytes{0}) {
        for (int bit = 7; bit >= 0; bit--) {
            remainder = remainder << 1 | (byte >> bit & 1);
            // The polynomial's ninth bit is implied. Putting it back clears bit 8, so the
            // remainder stays below 256.
            remainder ^= remainder & 0x100 ? 0x100 | polynomial : 0;
        }
    }
    return uint8_t(remainder);
}

// Adds with the carry out of bit 7 brought back in at bit 0, here by a remainder: 510 gives 255
// and 256 gives 1. A sum of 0 stays 0, and no other sum gives 0.
inline uint8_t carried_sum(const Bytes& bytes)
{
    const unsigned sum = std::accumulate(bytes.begin(), bytes.end(), 0U);
    return sum == 0 ? 0 : uint8_t((sum - 1) % 255 + 1);
}

/// The last value of each item in a FrSky D stream.
inline std::map<int, int> d_items(const Bytes& stream)
{
    std::map<int, int> items;
    Bytes item;
    for (size_t i = 0; i < stream.size(); i++) {
        // A 5E drops whatever was collected, so an item that was cut off leaves no entry.
        if (stream[i] == 0x5E) {
            item.clear();
            continue;
        }
        // After the escape 5D the next byte is 20 hex lower than the real one: 5D 3E stands for
        // 5E. An escape at the very end throws.
        item.push_back(stream[i] == 0x5D ? stream.at(++i) + 0x20 : stream[i]);
        if (item.size() == 3) {
            items[item[0]] = item[1] | item[2] << 8;
        }
    }
    return items;
}

// The check is taken over the seven unstuffed bytes and then stuffed like them. The opening 7E and
// the sensor byte are left to sport_uplink.
inline Bytes sport_frame(uint8_t frame, uint16_t appid, int64_t data)
{
    const Bytes body = Bytes{frame} + little(2, {appid}) + little(4, {data});
    Bytes stuffed;
    for (const uint8_t byte : body + Bytes{uint8_t(0xFF - carried_sum(body))}) {
        // A 7E inside a frame would look like a start, so it goes out as 7D 5E, and 7D itself as
        // 7D 5D.
        stuffed = stuffed + (byte == 0x7E || byte == 0x7D ? Bytes{0x7D, uint8_t(byte - 0x20)} : Bytes{byte});
    }
    return stuffed;
}

struct SportAnswer {
    uint8_t frame = 0;
    uint16_t appid = 0;
    uint32_t data = 0;

    /// All zero for no answer. A malformed one fails the test.
    static SportAnswer parse(const Bytes& stuffed)
    {
        Bytes b;
        for (size_t i = 0; i < stuffed.size(); i++) {
            b.push_back(stuffed[i] == 0x7D ? stuffed.at(++i) + 0x20 : stuffed[i]);
        }
        if (b.empty()) {
            return {};
        }
        const SportAnswer answer{b.at(0), uint16_t(b.at(1) | b.at(2) << 8),
                                 uint32_t(b.at(3) | b.at(4) << 8 | b.at(5) << 16 | b.at(6) << 24)};
        // Building the frame again from the fields checks the length, the check byte and the
        // stuffing in one comparison.
        EXPECT_EQ(stuffed, sport_frame(answer.frame, answer.appid, answer.data));
        return answer;
    }

    // Undoes the packing in sport_uplink: the sequence number is the low byte of appid, and the
    // five content bytes fill the rest.
    Bytes mavlite_packet() const { return little(2, {appid}) + little(4, {data}); }
};

/// Each packet is its sequence number and five bytes of content.
inline std::vector<Bytes> mavlite_packets(uint8_t id, const Bytes& payload)
{
    Bytes content = Bytes{uint8_t(payload.size()), id} + payload;
    // The added one leaves room for the check byte: three payload bytes make five of content, and
    // the check then needs a second packet.
    Bytes sequence_numbers(content.size() / 5 + 1);
    std::iota(sequence_numbers.begin(), sequence_numbers.end(), 0);
    // The check covers the sequence numbers too, but not the zeros that fill up the last packet,
    // so it comes before the resize.
    content.push_back(carried_sum(content + sequence_numbers));
    content.resize(5 * sequence_numbers.size());

    std::vector<Bytes> packets;
    for (const uint8_t sequence : sequence_numbers) {
        packets.push_back(Bytes{sequence} + slice(content, 5 * sequence, 5));
    }
    return packets;
}

/// The packets as the receiver puts them on the bus.
inline Bytes sport_uplink(const std::vector<Bytes>& packets, uint8_t sensor = 0x0D, uint8_t frame = 0x30)
{
    Bytes bus;
    for (const Bytes& p : packets) {
        bus = bus + Bytes{0x7E, sensor} +
              sport_frame(frame, uint16_t(p[0] | p[1] << 8), p[2] | p[3] << 8 | p[4] << 16 | p[5] << 24);
    }
    return bus;
}

inline Bytes msp_v1(char direction, uint8_t command, const Bytes& payload = {})
{
    const Bytes body = Bytes{uint8_t(payload.size()), command} + payload;
    return Bytes{'$', 'M', uint8_t(direction)} + body +
           Bytes{uint8_t(std::accumulate(body.begin(), body.end(), 0, std::bit_xor()))};
}

inline Bytes msp_v2(char direction, uint16_t command, const Bytes& payload = {}, uint8_t flags = 0)
{
    const Bytes body = Bytes{flags} + little(2, {command, int64_t(payload.size())}) + payload;
    // The check leaves out the three leading characters, so msp_tunnelled can cut them off and the
    // check still holds.
    return Bytes{'$', 'X', uint8_t(direction)} + body + Bytes{crc8(body)};
}

inline Bytes msp_tunnelled(char direction, uint16_t command, const Bytes& payload = {})
{
    return msp_v1(direction, 255, slice(msp_v2(direction, command, payload), 3));
}

/// A SmartAudio transmitter on a single wire, which hands every request back before it answers.
struct Transmitter {
    // The callback refers to this object and the port, so both must outlive any write.
    explicit Transmitter(MemoryPort& port)
    {
        port.on_write = [this, &port](std::span<const uint8_t> bytes) {
            const Bytes request(bytes.begin(), bytes.end());
            port.feed(request);
            // A lone byte, such as the zero that may go ahead of a request, is echoed but not
            // answered.
            if (request.size() > 1) {
                // A request's check includes the two sync bytes, unlike that of a response.
                EXPECT_EQ(request.back(), crc8(slice(request, 0, request.size() - 1)));
                port.feed(answer(request[2], slice(request, 4, request[3])));
            }
        };
    }

    static Bytes response(uint8_t command, const Bytes& payload)
    {
        const Bytes body = Bytes{command, uint8_t(payload.size() + 1)} + payload;
        return Bytes{0xAA, 0x55} + body + Bytes{crc8(body)};
    }

    Bytes answer(uint8_t command, const Bytes& payload)
    {
        if (command == 0x03) {
            const Bytes settings = Bytes{channel, power, mode} + big(2, {frequency_mhz});
            return response(version, version == 17 ? settings + Bytes{power} : settings);
        }
        changes.push_back(Bytes{command} + payload);
        if (command == 0x05) {
            // The top bit marks a value in dBm and is dropped: 9A sets 26.
            power = payload[0] & 0x7F;
            return response(2, {power});
        }
        if (command == 0x07) {
            channel = payload[0];
            frequency_mhz = TUNINGS.at(channel);
        } else if (command == 0x09) {
            frequency_mhz = uint16_t(payload[0] << 8 | payload[1]);
            channel = std::find_if(TUNINGS.begin(), TUNINGS.end(), [&](auto row) {
                          return row.second == frequency_mhz;
                      })->first;
        } else {
            // Bit 0 is kept, request bit 0 moves to bit 1 and request bit 5 to bit 4: mode 1 with
            // request 21 hex becomes 13 hex.
            mode = uint8_t((mode & 1) | (payload[0] & 0x01) << 1 | (payload[0] & 0x20) >> 1);
        }
        // Requests carry twice the code plus one, so halving gives the code for the response: 7
        // becomes 3.
        return response(command / 2, payload);
    }

    const std::map<uint8_t, uint16_t> TUNINGS = {{27, 5800}, {35, 5769}, {47, 5362}};

    uint8_t version = 9; ///< the command byte of its settings: 1, 9 or 17
    uint8_t channel = 27;
    uint8_t power = 1;
    uint8_t mode = 1;
    uint16_t frequency_mhz = 5800;
    std::vector<Bytes> changes; ///< the command byte and payload of every request but those for the settings
};

} // namespace test
