#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

/// Finds SiRF binary frames: start bytes, length, payload and a 15-bit sum, big-endian. The end bytes are not awaited.
class SiRF_Framer {
public:
    /// The longest payload that is kept whole: the geodetic navigation message with its id.
    static constexpr size_t KEPT_SIZE = 91;

    /// A frame that announces more than `max_length` bytes is taken for noise.
    explicit SiRF_Framer(uint16_t max_length) : _max_length(max_length) {}

    /// True when the byte completes a frame with a good sum, which stays readable until the next byte.
    bool feed(uint8_t byte);

    /// The message id and the message; empty when it was too long to keep.
    std::span<const uint8_t> payload() const { return {_payload.data(), _length <= KEPT_SIZE ? _length : 0U}; }

private:
    enum class Step : uint8_t { START_1, START_2, LENGTH_HIGH, LENGTH_LOW, PAYLOAD, SUM_HIGH, SUM_LOW };

    void take_payload(uint8_t byte);

    uint16_t _max_length = 0;
    Step _step = Step::START_1;
    uint16_t _length = 0;
    uint16_t _count = 0;
    uint16_t _sum = 0;
    std::array<uint8_t, KEPT_SIZE> _payload{};
};
