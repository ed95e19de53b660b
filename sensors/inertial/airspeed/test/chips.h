#pragma once

#include "tests/support/buses.h"

/// A chip that answers every read with the same bytes, and notes what it is sent.
struct PlainChip : sim::Chip {
    explicit PlainChip(test::Bytes answer = {}) : reply(std::move(answer)) {}

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        if (!send.empty()) {
            sent.emplace_back(send.begin(), send.end());
        }
        if (receive.size() > reply.size()) {
            return false;
        }
        std::copy_n(reply.begin(), receive.size(), receive.begin());
        return true;
    }

    test::Bytes reply;
    std::vector<test::Bytes> sent;
};

/// An SDP31 at 20 degrees, with 60 counts to the pascal.
inline test::Bytes sdp3x_reply(int pressure_pa)
{
    test::Bytes reply;
    for (const int word : {pressure_pa * 60, 20 * 200, 60}) {
        unsigned remainder = (word & 0xFFFF) ^ 0xFF00;
        for (int bit = 0; bit < 16; bit++) {
            remainder = (remainder & 0x8000) != 0 ? (remainder << 1) ^ 0x13100 : remainder << 1;
        }
        reply.insert(reply.end(), {uint8_t(word >> 8), uint8_t(word), uint8_t(remainder >> 8)});
    }
    return reply;
}
