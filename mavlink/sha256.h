#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace mavlink {

/// SHA-256, as in FIPS 180-4.
class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    void update(std::span<const uint8_t> bytes);

    /// Ends the hash; the object is spent afterwards.
    Digest finish();

private:
    void add(uint8_t byte);
    void compress();

    std::array<uint32_t, 8> _state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<uint8_t, 64> _block{};
    uint64_t _length = 0;
};

} // namespace mavlink
