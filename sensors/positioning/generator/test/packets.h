/*
 * Builds the 70-byte packet that the tests feed to the port, sound unless a test damages it.
 */
#pragma once

#include "core/bytes/byte_writer.h"
#include "tests/support/bytes.h"

/// A RichenPower generator at 48.25 V and 12.5 A, after 2 h 3 min 4 s.
struct RichenPowerPacket {
    uint16_t rpm = 10000;
    uint8_t mode = 0;
    uint16_t errors = 0;
    uint16_t until_maintenance_s = 5000;

    test::Bytes bytes() const
    {
        test::Bytes packet(70);
        ByteWriter out(packet);
        for (const int word :
             {0xAA55, 123, 0x0304, 2, 0, +until_maintenance_s, +errors, +rpm, 0, 0, 4825, 1250, 0, +mode}) {
            out.u16_be(uint16_t(word));
        }
        out.fill(0, 38);
        // Sums only the five words after the header, by default 123 + 772 + 2 + 0 + 5000 = 5897;
        // errors, rpm and mode are not covered.
        out.u16_be(uint16_t(123 + 0x0304 + 2 + until_maintenance_s));
        out.u16_be(0x55AA);
        return packet;
    }
};
