/*
 * Turns request frames from the vehicle into stream settings, and the hull's depth and tilt into
 * range reports. In each exchange hear runs first, sliding a window of twelve bytes over the input
 * for obey to judge, so a request takes effect before speak looks at it. Requests and reports
 * share their framing and the trailing sum.
 */
#include "sim/peers/echo_sounder.h"

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"

#include <numeric>

namespace sim {
namespace {

constexpr uint16_t START = 'K' << 8 | 'Z';
constexpr uint16_t INTERVAL_SET = 1004;
constexpr uint16_t RANGE_REPORT = 1211;
constexpr uint16_t STREAM_START = 1400;
constexpr uint8_t SOUNDER_ID = 1;
constexpr uint8_t VEHICLE_ID = 0;

constexpr size_t FRAMING_BYTES = 10;
constexpr size_t REQUEST_BYTES = FRAMING_BYTES + sizeof(uint16_t);
constexpr size_t REPORT_BYTES = FRAMING_BYTES + sizeof(uint32_t);

constexpr double NOISE_M = 0.005;
constexpr double MIN_BEAM_COSINE = 0.5; // a more slanted beam glances off the bottom

uint16_t checksum(std::span<const uint8_t> bytes)
{
    return uint16_t(std::accumulate(bytes.begin(), bytes.end(), 0U));
}

} // namespace

void EchoSounder::hear(std::span<const uint8_t> received)
{
    for (const uint8_t byte : received) {
        _input.push_back(byte);
        if (_input.size() == REQUEST_BYTES) {
            // A refused window loses just its first byte, so a frame that begins inside it is
            // still found: after a stray 4B, the thirteenth byte completes the frame.
            _input.erase(_input.begin(), obey(_input) ? _input.end() : _input.begin() + 1);
        }
    }
}

bool EchoSounder::obey(std::span<const uint8_t> request)
{
    ByteReader in(request);
    const uint16_t start = in.u16_be();
    const uint16_t length = in.u16_le();
    const uint16_t id = in.u16_le();
    const uint16_t value = in.skip(2).u16_le();
    const uint16_t sum = checksum(request.first(in.position()));
    if (start != START || length != sizeof(value) || in.u16_le() != sum) {
        return false;
    }
    if (id == INTERVAL_SET) {
        _interval_us = uint64_t{value} * 1000;
    } else if (id == STREAM_START && value == RANGE_REPORT) {
        _streaming = true;
    }
    // A sound frame with another id or value changes nothing, but is still consumed whole.
    return true;
}

void EchoSounder::speak(std::vector<uint8_t>& output)
{
    const double beam_cosine = _world.hull.attitude().to_earth({0, 0, 1}).z;
    if (!_streaming || _world.time_us < _next_report_us || beam_cosine < MIN_BEAM_COSINE) {
        return;
    }
    _next_report_us = _world.time_us + _interval_us;
    // At 26 m over a bottom at 30 m, a beam cosine of 0.8 gives 4 / 0.8 = 5 m.
    const double range_m = (BOTTOM_DEPTH_M - _world.hull.depth_m()) / beam_cosine + _noise.sample(NOISE_M);

    output.resize(REPORT_BYTES);
    ByteWriter out(output);
    out.u16_be(START);
    out.u16_le(sizeof(uint32_t));
    out.u16_le(RANGE_REPORT);
    out.u8(SOUNDER_ID);
    out.u8(VEHICLE_ID);
    // Noise can push a range near zero below it, and converting a negative double to unsigned is
    // undefined.
    out.u32_le(uint32_t(std::max(range_m, 0.0) * 1000));
    out.u16_le(checksum(out.written()));
}

} // namespace sim
