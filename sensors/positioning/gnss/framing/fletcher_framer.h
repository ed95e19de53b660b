#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

/// The 8-bit Fletcher sum that closes UBX, ERB and MediaTek frames.
struct FletcherSum {
    uint8_t a = 0;
    uint8_t b = 0;

    void add(uint8_t byte)
    {
        a += byte;
        b += a;
    }
};

/// Finds frames of the form header, payload, Fletcher sum in a stream of bytes.
///
/// `Format` describes the protocol:
///  - HEADER_SIZE, and SYNC_SIZE: how many of the header's first bytes the sum leaves out;
///  - KEPT_SIZE: how much of a payload is stored; the rest is only summed;
///  - `fits(header)`: whether the header, so far as it has arrived, can begin a frame;
///  - `payload_size(header)`.
template <typename Format>
class FletcherFramer {
public:
    /// True when the byte completes a frame with a good sum, which stays readable until the next byte.
    bool feed(uint8_t byte)
    {
        const Progress progress = advance(byte);
        if (progress != Progress::PARTIAL) {
            reset();
        }
        // The byte that broke one frame may begin the next.
        if (progress == Progress::BROKEN && advance(byte) == Progress::BROKEN) {
            reset();
        }
        return progress == Progress::COMPLETE;
    }

    /// Abandons the frame in progress.
    void reset()
    {
        _received = 0;
        _sum = {};
    }

    std::span<const uint8_t, Format::HEADER_SIZE> header() const { return _header; }
    std::span<const uint8_t> payload() const
    {
        return {_payload.data(), _payload_size < _payload.size() ? _payload_size : _payload.size()};
    }

    /// The whole frame as it was sent, whatever was kept of it.
    size_t frame_size() const { return Format::HEADER_SIZE + _payload_size + sizeof(FletcherSum); }

private:
    enum class Progress { PARTIAL, COMPLETE, BROKEN };

    Progress advance(uint8_t byte)
    {
        const size_t position = _received++;
        if (position < Format::HEADER_SIZE) {
            return take_header(position, byte);
        }
        const size_t offset = position - Format::HEADER_SIZE;
        if (offset < _payload_size) {
            if (offset < _payload.size()) {
                _payload[offset] = byte;
            }
            _sum.add(byte);
            return Progress::PARTIAL;
        }
        if (offset == _payload_size) {
            return byte == _sum.a ? Progress::PARTIAL : Progress::BROKEN;
        }
        return byte == _sum.b ? Progress::COMPLETE : Progress::BROKEN;
    }

    Progress take_header(size_t position, uint8_t byte)
    {
        _header[position] = byte;
        if (!Format::fits(header().first(position + 1))) {
            return Progress::BROKEN;
        }
        if (position >= Format::SYNC_SIZE) {
            _sum.add(byte);
        }
        if (position + 1 == Format::HEADER_SIZE) {
            _payload_size = Format::payload_size(header());
        }
        return Progress::PARTIAL;
    }

    std::array<uint8_t, Format::HEADER_SIZE> _header{};
    std::array<uint8_t, Format::KEPT_SIZE> _payload{};
    size_t _payload_size = 0;
    size_t _received = 0;
    FletcherSum _sum;
};

/// For a format's `fits`: the newest byte of `header` is the one expected there, or lies beyond the fixed bytes.
inline bool continues_pattern(std::span<const uint8_t> header, std::span<const uint8_t> pattern)
{
    return header.size() > pattern.size() || header.back() == pattern[header.size() - 1];
}

/// The probe for a format whose header ends in a 16-bit length. It keeps nothing and counts by the low length byte
/// alone, so that noise at a wrong baud rate can blind it for 255 bytes at most.
template <typename Format>
struct ProbeFormat {
    static constexpr size_t HEADER_SIZE = Format::HEADER_SIZE;
    static constexpr size_t SYNC_SIZE = Format::SYNC_SIZE;
    static constexpr size_t KEPT_SIZE = 0;

    static bool fits(std::span<const uint8_t> header) { return continues_pattern(header, Format::SYNC); }
    static size_t payload_size(std::span<const uint8_t> header) { return header[HEADER_SIZE - 2]; }
};
