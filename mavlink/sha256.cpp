/*
 * Computes SHA-256 over bytes that arrive in pieces of any size. Both update and finish push
 * single bytes through add, which fills a 64-byte block and has compress fold each full one into
 * _state. The padding takes the same path and changes that state, which is why nothing more can be
 * hashed after finish.
 */
#include "mavlink/sha256.h"

#include <bit>

namespace mavlink {
namespace {

/// The fractional parts of the cube roots of the first 64 primes.
constexpr std::array<uint32_t, 64> ROUND_CONSTANTS{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

} // namespace

void Sha256::update(std::span<const uint8_t> bytes)
{
    for (const uint8_t byte : bytes) {
        add(byte);
    }
}

Sha256::Digest Sha256::finish()
{
    // Taken before the padding, because add counts those bytes in _length too.
    const uint64_t length_bits = _length * 8;
    add(0x80);
    // Zeros run until eight bytes are left in a block. After 3 bytes of text, 0x80 makes 4 and 52
    // zeros reach 56; after 56 bytes, 0x80 makes 57 and 63 zeros run on to 120, in a second block.
    while (_length % _block.size() != _block.size() - sizeof length_bits) {
        add(0);
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        add(static_cast<uint8_t>(length_bits >> shift));
    }

    Digest digest{};
    for (size_t i = 0; i < digest.size(); i++) {
        // Words go out highest byte first: i = 5 takes _state[1] shifted right by 16.
        digest[i] = static_cast<uint8_t>(_state[i / 4] >> (24 - 8 * (i % 4)));
    }
    return digest;
}

void Sha256::add(uint8_t byte)
{
    _block[_length++ % _block.size()] = byte;
    if (_length % _block.size() == 0) {
        compress();
    }
}

void Sha256::compress()
{
    using std::rotr;

    std::array<uint32_t, 64> w{};
    for (size_t i = 0; i < _block.size(); i++) {
        // Four shifts build one word, first byte highest: 0x61, 0x62, 0x63, 0x80 become
        // 0x61626380.
        w[i / 4] = w[i / 4] << 8 | _block[i];
    }
    for (size_t i = 16; i < w.size(); i++) {
        const uint32_t sigma0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t sigma1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + sigma0 + w[i - 7] + sigma1;
    }

    auto working = _state;
    for (size_t i = 0; i < w.size(); i++) {
        const auto [a, b, c, d, e, f, g, h] = working;
        const uint32_t choice = (e & f) ^ (~e & g);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + choice + ROUND_CONSTANTS[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + majority;
        working = {t1 + t2, a, b, c, d + t1, e, f, g};
    }
    // Adding to the old state, rather than replacing it, chains each block to those before it.
    for (size_t i = 0; i < _state.size(); i++) {
        _state[i] += working[i];
    }
}

} // namespace mavlink
