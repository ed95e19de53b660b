/*
 * Builds two binary packets, as a VectorNav unit would send them, from a few fields that a test
 * can change first. Packet places values by payload offset in a zeroed buffer, and finish() closes
 * it with a checksum. Both packets go through put_motion(), so they agree on position and
 * velocity.
 */
#pragma once

#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "core/math/vector3.h"
#include "tests/support/bytes.h"

/// What a VectorNav unit sends: level, heading east, at 47.25 N 8.5 E and 400 m.
struct VectorNavUnit {
    Vector3f gyro;
    Vector3f velocity_ms;
    double latitude_deg = 47.25;
    // The ULL suffix makes the product 64 bits wide. 2300 weeks and 5 s are 1,391,040,005,000 ms,
    // which still fits when secondary_packet() multiplies it by a million.
    uint64_t gps_time_ms = 2300 * 604'800'000ULL + 5000;
    uint8_t fix_type = 3;
    uint8_t second_fix_type = 3;

    test::Bytes main_packet() const
    {
        Packet packet({0x35, 0x03, 0x00, 0x2C, 0x0F, 0x47, 0x01, 0x13, 0x06}, 182);
        packet.floats(40, {96.5f, 0.01f, -0.21f, 0.43f, 0, 0, -9.81f, gyro.x, gyro.y, gyro.z});
        // 0.70710678 is the sine and cosine of 45 degrees, half the heading of 90, so the
        // quaternion agrees with the heading.
        packet.floats(84, {90, 0.2f, 0.1f, 0, 0, 0.70710678f, 0.70710678f});
        packet.floats(124, {3, 2, 1});
        put_motion(packet, 138);
        packet.floats(174, {1.5f, 0.25f});
        return packet.finish();
    }

    test::Bytes secondary_packet() const
    {
        Packet packet({0x4E, 0x02, 0x00, 0x10, 0x00, 0xB8, 0x20, 0x18, 0x20}, 108);
        packet.at(0).u64_le(gps_time_ms * 1'000'000);
        packet.floats(8, {31.5f});
        packet.at(12).u8(14);
        packet.at(13).u8(fix_type);
        put_motion(packet, 14);
        packet.floats(50, {9, 8, 7, 1.25f, 0.75f, 6, 5});
        packet.at(79).u8(second_fix_type);
        return packet.finish();
    }

private:
    struct Packet {
        Packet(const test::Bytes& header, size_t payload_size) : bytes(header)
        {
            // With this byte the 9 of the header become the 10 that at() skips; the resize then
            // adds a payload of zeros.
            bytes.insert(bytes.begin(), 0xFA);
            bytes.resize(10 + payload_size);
        }

        ByteWriter at(size_t offset) { return ByteWriter(std::span(bytes).subspan(10 + offset)); }

        void floats(size_t offset, std::initializer_list<float> values)
        {
            ByteWriter out = at(offset);
            for (const float value : values) {
                out.f32_le(value);
            }
        }

        test::Bytes finish()
        {
            // The sum leaves out the first byte. A second call would append a second checksum.
            const uint16_t crc = crc16_ccitt(std::span(bytes).subspan(1), 0);
            bytes.insert(bytes.end(), {uint8_t(crc >> 8), uint8_t(crc)});
            return bytes;
        }

        test::Bytes bytes;
    };

    void put_motion(Packet& packet, size_t offset) const
    {
        packet.at(offset).f64_le(latitude_deg);
        packet.at(offset + 8).f64_le(8.5);
        packet.at(offset + 16).f64_le(400);
        packet.floats(offset + 24, {velocity_ms.x, velocity_ms.y, velocity_ms.z});
    }
};
