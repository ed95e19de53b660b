#pragma once

// What receivers send, built from their protocols' layouts with checksums of its own.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>

#include "tests/support/bytes.h"

namespace frames {

using test::Bytes;

/// The one fix that every protocol reports: 5 m/s toward the north-east, and sinking.
inline constexpr double LATITUDE_DEG = 47.123456;
inline constexpr double LONGITUDE_DEG = -122.654321;
inline constexpr int32_t LATITUDE = 471234560;
inline constexpr int32_t LONGITUDE = -1226543210;
inline constexpr double ALTITUDE_M = 12.5;
inline constexpr double COURSE_DEG = 36.87;
inline constexpr uint8_t SATELLITES = 9;
inline constexpr uint16_t WEEK = 2138;
inline constexpr uint32_t NOON_MS = 475'218'000; ///< 1 January 2021, 12:00 UTC.
inline constexpr double RADIANS = std::numbers::pi / 180;

inline Bytes operator+(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

inline Bytes text(std::string_view characters)
{
    return {characters.begin(), characters.end()};
}

/// Zeros, with fields put in by offset.
struct Fields : Bytes {
    explicit Fields(size_t size) : Bytes(size) {}

    /// Consecutive values of one type.
    template <typename T, typename... Values>
    Fields& le(size_t offset, Values... values)
    {
        for (const T value : {static_cast<T>(values)...}) {
            std::memcpy(&at(offset), &value, sizeof value);
            offset += sizeof value;
        }
        return *this;
    }

    template <typename T, typename... Values>
    Fields& be(size_t offset, Values... values)
    {
        le<T>(offset, values...);
        for (size_t i = 0; i < sizeof...(values); i++, offset += sizeof(T)) {
            std::reverse(begin() + offset, begin() + offset + sizeof(T));
        }
        return *this;
    }
};

inline Bytes with_fletcher(const Bytes& body)
{
    uint8_t a = 0;
    uint8_t b = 0;
    for (const uint8_t byte : body) {
        b += a += byte;
    }
    return body + Bytes{a, b};
}

/// Most significant bit first, from zero.
inline uint32_t crc(const Bytes& data, int width, uint32_t polynomial)
{
    uint32_t remainder = 0;
    for (const uint8_t byte : data) {
        remainder ^= byte << (width - 8);
        for (int bit = 0; bit < 8; bit++) {
            remainder = remainder << 1 ^ (remainder >> (width - 1) & 1 ? polynomial : 0);
        }
    }
    return remainder;
}

inline unsigned sum(const Bytes& data)
{
    unsigned total = 0;
    for (const uint8_t byte : data) {
        total += byte;
    }
    return total;
}

inline Bytes rtcm(const Bytes& payload)
{
    const Bytes body = Bytes{0xD3} + Fields(2).be<uint16_t>(0, payload.size()) + payload;
    const uint32_t check = crc(body, 24, 0x1864CFB);
    return body + Bytes{uint8_t(check >> 16), uint8_t(check >> 8), uint8_t(check)};
}

inline Bytes ubx(uint16_t message, const Bytes& payload = {})
{
    return Bytes{0xB5, 0x62} +
           with_fletcher(Fields(4).be<uint16_t>(0, message).le<uint16_t>(2, payload.size()) + payload);
}

inline Bytes ubx_pvt(uint32_t itow_ms, uint8_t fix_type = 3, uint8_t flags = 0x01)
{
    return ubx(0x0107,
               Fields(92)
                   .le<uint32_t>(0, itow_ms)
                   .le<uint16_t>(4, 2021)
                   .le<uint8_t>(6, 1, 1, 12, 0, 0, 0x07)
                   .le<uint8_t>(20, fix_type, flags, 0, SATELLITES)
                   .le<int32_t>(24, LONGITUDE, LATITUDE, 30000, 12500, 1500, 2500, 4000, 3000, 500, 5000, 3687000, 300)
                   .le<uint16_t>(76, 190));
}

inline Bytes ubx_dop(uint32_t itow_ms)
{
    return ubx(0x0104, Fields(18).le<uint32_t>(0, itow_ms).le<uint16_t>(4, 200, 190, 100, 150, 125));
}

inline Bytes ubx_timegps(uint32_t itow_ms)
{
    return ubx(0x0120, Fields(16).le<uint32_t>(0, itow_ms).le<uint16_t>(8, WEEK).le<uint8_t>(10, 18, 0x07));
}

/// NAV-SOL, NAV-POSLLH and NAV-VELNED, from before NAV-PVT.
inline Bytes ubx_legacy_epoch(uint32_t itow_ms)
{
    return ubx(0x0106, Fields(52)
                           .le<uint32_t>(0, itow_ms)
                           .le<uint16_t>(8, WEEK)
                           .le<uint8_t>(10, 3, 0x0F)
                           .le<uint16_t>(44, 125)
                           .le<uint8_t>(47, SATELLITES)) +
           ubx(0x0102, Fields(28).le<int32_t>(0, itow_ms, LONGITUDE, LATITUDE, 30000, 12500, 1500, 2500)) +
           ubx(0x0112, Fields(36).le<int32_t>(0, itow_ms, 400, 300, 50, 502, 500, 3687000, 30));
}

inline Bytes nmea(const std::string& body)
{
    uint8_t parity = 0;
    for (const char character : body) {
        parity ^= character;
    }
    char ending[6];
    std::snprintf(ending, sizeof ending, "*%02X\r\n", parity);
    return text("$" + body + ending);
}

inline Bytes nmea_rmc(const std::string& date = "010121")
{
    return nmea("GNRMC,120000.00,A,4707.40736,N,12239.25926,W,9.73,36.87," + date + ",,,A");
}

inline Bytes nmea_gga(const std::string& quality = "1", const std::string& altitude = "12.5")
{
    return nmea("GPGGA,120000.00,4707.40736,N,12239.25926,W," + quality + ",09,1.25," + altitude + ",M,17.5,M,,");
}

inline Bytes sirf(const Bytes& payload)
{
    return Bytes{0xA0, 0xA2} + Fields(2).be<uint16_t>(0, payload.size()) + payload +
           Fields(2).be<uint16_t>(0, sum(payload) & 0x7FFF) + Bytes{0xB0, 0xB3};
}

/// Navigation valid (nonzero for none), the navigation type (bits 0-2: how the solution was found), the position and
/// the satellites used.
inline Bytes sirf_geodetic(uint32_t itow_ms, uint16_t invalid = 0, uint16_t type = 6, int32_t latitude = LATITUDE,
                           int32_t longitude = LONGITUDE, uint8_t satellites = SATELLITES)
{
    return sirf(Bytes{41} + Fields(90)
                                .be<uint16_t>(0, invalid, type, WEEK)
                                .be<uint32_t>(6, itow_ms)
                                .be<uint16_t>(10, 2021)
                                .be<uint8_t>(12, 1, 1, 12)
                                .be<int32_t>(22, latitude, longitude, 3000, 1250)
                                .be<uint16_t>(39, 500, 3687)
                                .be<uint8_t>(87, satellites));
}

inline Bytes mtk(uint8_t fix_type = 3)
{
    return Bytes{0xB5, 0x62} +
           with_fletcher(Bytes{0x01, 0x05} + Fields(26)
                                                 .be<int32_t>(0, LATITUDE / 10, LONGITUDE / 10, 1250, 500, 36870000)
                                                 .be<uint8_t>(20, SATELLITES, fix_type)
                                                 .be<uint32_t>(22, 12000000));
}

inline Bytes mtk19(uint8_t preamble, uint8_t fix_type = 7, uint32_t time = 120000000)
{
    const int32_t divisor = preamble == 0xD0 ? 10 : 1;
    return Bytes{preamble, 0xDD} +
           with_fletcher(Bytes{32} + Fields(32)
                                         .le<int32_t>(0, LATITUDE / divisor, LONGITUDE / divisor, 1250, 500, 3687)
                                         .le<uint8_t>(20, SATELLITES, fix_type)
                                         .le<uint32_t>(22, 10121, time)
                                         .le<uint16_t>(30, 125));
}

inline Bytes erb(uint8_t id, const Bytes& payload)
{
    return text("ER") + with_fletcher(Bytes{id} + Fields(2).le<uint16_t>(0, payload.size()) + payload);
}

/// The position is longer than the driver keeps, as a later revision's might be.
inline Bytes erb_epoch(uint32_t itow_ms, uint8_t fix_type = 2, uint8_t valid = 1)
{
    return erb(3,
               Fields(9).le<uint32_t>(0, itow_ms).le<uint16_t>(4, WEEK).le<uint8_t>(6, fix_type, valid, SATELLITES)) +
           erb(4, Fields(12).le<uint32_t>(0, itow_ms).le<uint16_t>(4, 200, 190, 150, 125)) +
           erb(2, Fields(60)
                      .le<uint32_t>(0, itow_ms)
                      .le<double>(4, LONGITUDE_DEG, LATITUDE_DEG, 30, ALTITUDE_M)
                      .le<uint32_t>(36, 1500, 2500, 7, 7)) +
           erb(5, Fields(28).le<int32_t>(0, itow_ms, 400, 300, 50, 500, 3687000, 30));
}

inline Bytes sbp(uint16_t type, const Bytes& payload)
{
    const Bytes body = Fields(5).le<uint16_t>(0, type, 0x42).le<uint8_t>(4, payload.size()) + payload;
    return Bytes{0x55} + body + Fields(2).le<uint16_t>(0, crc(body, 16, 0x11021));
}

inline Bytes sbp_heartbeat(uint8_t major_version, uint8_t errors = 0)
{
    return sbp(0xFFFF, {errors, 0, major_version, 0});
}

inline Bytes sbp_time(int version, uint16_t week, uint32_t itow_ms)
{
    return sbp(version == 2 ? 0x0102 : 0x0100,
               Fields(11).le<uint16_t>(0, week).le<uint32_t>(2, itow_ms).le<uint8_t>(10, 1));
}

inline Bytes sbp_solution(int version, uint32_t itow_ms, uint8_t mode)
{
    const bool v2 = version == 2;
    return sbp(v2 ? 0x0208 : 0x0206, Fields(14).le<uint32_t>(0, itow_ms).le<uint16_t>(4, 200, 190, 100, 125, 150) +
                                         (v2 ? Bytes{1} : Bytes{})) +
           sbp(v2 ? 0x020A : 0x0201, Fields(34)
                                         .le<uint32_t>(0, itow_ms)
                                         .le<double>(4, LATITUDE_DEG, LONGITUDE_DEG, ALTITUDE_M)
                                         .le<uint16_t>(28, 1500, 2500)
                                         .le<uint8_t>(32, SATELLITES, mode)) +
           sbp(v2 ? 0x020E : 0x0205, Fields(22)
                                         .le<int32_t>(0, itow_ms, 4000, 3000, 500)
                                         .le<uint16_t>(16, 180, 240)
                                         .le<uint8_t>(20, SATELLITES, 1));
}

inline Bytes sbp_epoch(int version, uint32_t itow_ms, uint8_t mode, uint16_t week = WEEK)
{
    return sbp_heartbeat(version == 2 ? 2 : 0) + sbp_time(version, week, itow_ms) +
           sbp_solution(version, itow_ms, mode);
}

inline Bytes sbf(uint16_t block, uint32_t itow_ms, Fields body)
{
    constexpr uint16_t REVISION_2 = 2 << 13;
    const Bytes checked = Fields(4).le<uint16_t>(0, block | REVISION_2, body.size() + 8) +
                          body.le<uint32_t>(0, itow_ms).le<uint16_t>(4, WEEK);
    return text("$@") + Fields(2).le<uint16_t>(0, crc(checked, 16, 0x11021)) + checked;
}

/// The velocity is north, east and up, in m/s.
inline Bytes sbf_epoch(uint32_t itow_ms, uint8_t mode = 4, std::array<float, 3> velocity = {4, 3, -0.5})
{
    return sbf(4001, itow_ms, Fields(24).le<uint16_t>(12, 125, 150)) +
           sbf(5908, itow_ms, Fields(48).le<float>(8, 0.01, 0.09, 0.04)) +
           sbf(4007, itow_ms,
               Fields(88)
                   .le<uint8_t>(6, mode)
                   .le<double>(8, LATITUDE_DEG * RADIANS, LONGITUDE_DEG * RADIANS, 30)
                   .le<float>(32, 17.5, velocity[0], velocity[1], velocity[2])
                   .le<uint8_t>(66, SATELLITES)
                   .le<uint16_t>(82, 300, 500));
}

inline Bytes nova(uint16_t id, uint32_t itow_ms, const Bytes& message)
{
    const Bytes log = Fields(28)
                          .le<uint8_t>(0, 0xAA, 0x44, 0x12, 28)
                          .le<uint16_t>(4, id, 0, message.size(), 0, 0, WEEK)
                          .le<uint32_t>(16, itow_ms) +
                      message;
    uint32_t check = 0;
    for (const uint8_t byte : log) {
        check ^= byte;
        for (int bit = 0; bit < 8; bit++) {
            check = check >> 1 ^ (check & 1 ? 0xEDB88320 : 0);
        }
    }
    return log + Fields(4).le<uint32_t>(0, check);
}

/// The velocity is horizontal speed in m/s, track in degrees and vertical speed (up) in m/s.
inline Bytes nova_epoch(uint32_t itow_ms, uint32_t position_type = 50, uint32_t solution_status = 0,
                        std::array<double, 3> velocity = {5, COURSE_DEG, -0.5})
{
    return nova(174, itow_ms, Fields(28).le<float>(0, 2, 1.9, 1.25, 1.5)) +
           nova(99, itow_ms, Fields(44).le<double>(16, velocity[0], velocity[1], velocity[2])) +
           nova(42, itow_ms,
                Fields(72)
                    .le<uint32_t>(0, solution_status, position_type)
                    .le<double>(8, LATITUDE_DEG, LONGITUDE_DEG, ALTITUDE_M)
                    .le<float>(40, 1, 2, 2.5)
                    .le<uint8_t>(64, 14, SATELLITES));
}

inline Bytes gsof(const Bytes& records)
{
    const Bytes body = Bytes{0, 0x40, uint8_t(3 + records.size()), 1, 0, 0} + records;
    return Bytes{0x02} + body + Bytes{uint8_t(sum(body)), 0x03};
}

/// All but the sigma record. The velocity is speed in m/s, heading in radians and climb in m/s.
inline Bytes gsof_four_records(uint32_t itow_ms, uint8_t flags_2 = 0x07,
                               std::array<float, 3> velocity = {5, COURSE_DEG* RADIANS, -0.5})
{
    return Bytes{1, 10} +
           Fields(10).be<uint32_t>(0, itow_ms).be<uint16_t>(4, WEEK).be<uint8_t>(6, SATELLITES, 1, flags_2) +
           Bytes{2, 24} + Fields(24).be<double>(0, LATITUDE_DEG * RADIANS, LONGITUDE_DEG * RADIANS, ALTITUDE_M) +
           Bytes{8, 13} + Fields(13).be<uint8_t>(0, 1).be<float>(1, velocity[0], velocity[1], velocity[2]) +
           Bytes{9, 16} + Fields(16).be<float>(0, 1.9, 1.25);
}

inline Bytes gsof_epoch(uint32_t itow_ms, uint8_t flags_2 = 0x07)
{
    const Bytes unknown_record{99, 2, 1, 1};
    return gsof(gsof_four_records(itow_ms, flags_2) + unknown_record + Bytes{12, 38} +
                Fields(38).be<float>(4, 1, 2, 0, 2.5));
}

} // namespace frames
