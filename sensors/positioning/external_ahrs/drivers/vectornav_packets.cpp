/*
 * Recognises the two packet kinds in a run of bytes and decodes them. A caller first asks match
 * for an intact packet, cuts off its front with payload_of, gives the rest to the parse of that
 * kind, and tests is_usable before using the values. The parsers read little-endian fields at
 * fixed offsets, which hold only for the field selection in the headers.
 */
#include "sensors/positioning/external_ahrs/drivers/vectornav_packets.h"

#include <algorithm>
#include <cmath>

#include "core/bytes/byte_reader.h"
#include "core/math/crc.h"

namespace vectornav {

namespace {

// Braces evaluate from left to right, so the reads follow the wire; function arguments in
// parentheses would have no fixed order.
Vector3f read_vector(ByteReader& in)
{
    return {in.f32_le(), in.f32_le(), in.f32_le()};
}

EulerAngles read_angles(ByteReader& in)
{
    return {in.f32_le(), in.f32_le(), in.f32_le()};
}

Position read_position(ByteReader& in)
{
    return {in.f64_le(), in.f64_le(), in.f64_le()};
}

/// The unit sends the scalar part last.
Quaternion read_quaternion(ByteReader& in)
{
    const Vector3f axis = read_vector(in);
    return {in.f32_le(), axis.x, axis.y, axis.z};
}

/// Twice the widest ranges that the unit can be set to, 16 g and 2000 degrees a second.
constexpr float ACCEL_BEYOND_RANGE_MSS = 320;
// 4000 degrees a second is 69.8 rad/s.
constexpr float GYRO_BEYOND_RANGE_RADS = 70;

// A NaN fails every comparison, so it counts as outside.
bool within(const Vector3f& vector, float limit)
{
    return std::fabs(vector.x) < limit && std::fabs(vector.y) < limit && std::fabs(vector.z) < limit;
}

float sum_of(const Vector3f& vector)
{
    return vector.x + vector.y + vector.z;
}

float sum_of(const EulerAngles& angles)
{
    return angles.yaw_deg + angles.pitch_deg + angles.roll_deg;
}

double sum_of(const Position& position)
{
    return position.latitude_deg + position.longitude_deg + position.altitude_m;
}

} // namespace

// One sum tests the fields together, since a NaN or an infinity in any term leaves the sum NaN or
// infinite.
bool MainPacket::is_usable() const
{
    return within(accel, ACCEL_BEYOND_RANGE_MSS) && within(gyro, GYRO_BEYOND_RANGE_RADS) &&
           std::isfinite(pressure_kpa + sum_of(field_gauss) + sum_of(accel) + sum_of(gyro) + sum_of(angles) +
                         attitude.q1 + attitude.q2 + attitude.q3 + attitude.q4 + sum_of(angle_uncertainty) +
                         sum_of(velocity_ms) + position_uncertainty_m + velocity_uncertainty_ms + sum_of(position));
}

bool SecondaryPacket::is_usable() const
{
    return std::isfinite(temperature + sum_of(velocity_ms) + vdop + hdop + sum_of(position));
}

// 47.25 degrees becomes 472500000, and 400 m becomes 40000 cm. A finite value may still be too
// large for 32 bits, so the casts saturate.
Location Position::location() const
{
    return {saturate_cast<int32_t>(latitude_deg * 1e7), saturate_cast<int32_t>(longitude_deg * 1e7),
            saturate_cast<int32_t>(altitude_m * 100), Location::AltFrame::ABSOLUTE};
}

// Offsets count from the end of the header. The last read ends at 182, which with 10 bytes before
// and 2 of CRC makes SIZE, 194.
MainPacket MainPacket::parse(std::span<const uint8_t> payload)
{
    ByteReader in(payload);
    return {
        .pressure_kpa = in.seek(40).f32_le(),
        .field_gauss = read_vector(in),
        .accel = read_vector(in),
        .gyro = read_vector(in),
        .angles = read_angles(in.seek(84)),
        .attitude = read_quaternion(in),
        .angle_uncertainty = read_angles(in.seek(124)),
        .position = read_position(in.seek(138)),
        .velocity_ms = read_vector(in),
        .position_uncertainty_m = in.f32_le(),
        .velocity_uncertainty_ms = in.f32_le(),
    };
}

SecondaryPacket SecondaryPacket::parse(std::span<const uint8_t> payload)
{
    ByteReader in(payload);
    return {
        .gps_time_ns = in.u64_le(),
        .temperature = in.f32_le(),
        .satellites = in.u8(),
        .fix_type = in.u8(),
        .position = read_position(in),
        .velocity_ms = read_vector(in),
        .vdop = in.seek(62).f32_le(),
        .hdop = in.f32_le(),
        .second_receiver_fix_type = in.seek(79).u8(),
    };
}

// Needs at least the sync byte. A partial header is compared as far as it goes, so a wrong start
// is refused early.
Match match(std::span<const uint8_t> bytes, const Header& header, size_t size)
{
    const std::span<const uint8_t> body = bytes.subspan(1);
    const size_t compared = std::min(body.size(), header.size());
    if (!std::equal(header.begin(), header.begin() + compared, body.begin())) {
        return Match::NO;
    }
    if (bytes.size() < size) {
        return Match::NOT_YET;
    }
    // Run over the header, the payload and the CRC itself, the sum of an intact packet is zero.
    return crc16_ccitt(body.first(size - 1), 0) == 0 ? Match::YES : Match::NO;
}

std::span<const uint8_t> payload_of(std::span<const uint8_t> packet)
{
    return packet.subspan(1 + sizeof(Header));
}

} // namespace vectornav
