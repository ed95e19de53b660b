#pragma once

#include <array>
#include <cstdint>
#include <span>

/// Joins the fragments of GPS_RTCM_DATA, which may arrive in any order, into blocks of correction data.
class RTCM_Reassembler {
public:
    static constexpr uint16_t FRAGMENT_SIZE = 180;

    /// Takes a message's flags and at most FRAGMENT_SIZE bytes of data. Returns the block that they complete, valid
    /// until the next call, or nothing.
    std::span<const uint8_t> add(uint8_t flags, std::span<const uint8_t> data);

private:
    static constexpr uint8_t MAX_FRAGMENTS = 4;

    void discard();

    std::array<uint8_t, size_t{MAX_FRAGMENTS} * FRAGMENT_SIZE> _block{};
    uint16_t _block_size = 0;
    uint8_t _received = 0;       ///< Bit n: fragment n is stored.
    uint8_t _fragment_count = 0; ///< 0 until the last fragment has been seen.
    uint8_t _sequence = 0;
};
