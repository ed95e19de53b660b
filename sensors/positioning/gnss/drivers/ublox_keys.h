/*
 * Builds, at compile time, the four lists of keys and values that the configuration cycle reads
 * back and corrects, one for each role and kind of link. pair_settings joins the port settings of
 * a list with the rates of the correction messages on both UARTs. Each list names the messages of
 * both, so a receiver last used in another role has its old output switched off too. The cycle
 * keeps only a view of the list in use and sizes its request buffer by BASE_DIRECT.
 */
#pragma once

#include "sensors/positioning/gnss/drivers/ubx.h"

/// The configuration keys that we use, and their values for each member of a moving-baseline pair. The base sends RTCM
/// and the rover answers with NAV-RELPOSNED; the RTCM goes either through us on UART 1, or straight across on UART 2.
namespace ubx {

// The leading hex digit states the size of the value, which ubx::value_size decodes: UART2_BAUD
// starts with 4 and takes four bytes, the others here take one.
enum Key : uint32_t {
    TIME_MODE = 0x20030001, ///< Anything but 0 makes the receiver a stationary base.

    UART2_ENABLED = 0x10530005,
    UART2_BAUD = 0x40530001,
    UART1_RTCM_IN = 0x10730004,
    UART1_RTCM_OUT = 0x10740004,
    UART2_RTCM_IN = 0x10750004,
    UART2_RTCM_OUT = 0x10760004,

    UART1_RELPOSNED = 0x2091008E,
    UART2_RELPOSNED = 0x2091008F,
    UART1_RTCM_4072_0 = 0x209102FF,
    UART2_RTCM_4072_0 = 0x20910300,
    UART1_RTCM_4072_1 = 0x20910382,
    UART2_RTCM_4072_1 = 0x20910383,
    UART1_RTCM_1077 = 0x209102CD,
    UART2_RTCM_1077 = 0x209102CE,
    UART1_RTCM_1087 = 0x209102D2,
    UART2_RTCM_1087 = 0x209102D3,
    UART1_RTCM_1097 = 0x20910319,
    UART2_RTCM_1097 = 0x2091031A,
    UART1_RTCM_1127 = 0x209102D7,
    UART2_RTCM_1127 = 0x209102D8,
    UART1_RTCM_1230 = 0x20910304,
    UART2_RTCM_1230 = 0x20910305,
};

// Both ends of the direct link must run at the same speed, so both direct lists use this constant.
inline constexpr uint32_t DIRECT_LINK_BAUD = 460800;

// Must stay as long as UART2_CORRECTIONS: pair_settings takes both with the same MESSAGES, so a
// message added to one alone does not compile.
inline constexpr std::array UART1_CORRECTIONS = {UART1_RTCM_4072_0, UART1_RTCM_4072_1, UART1_RTCM_1077, UART1_RTCM_1087,
                                                 UART1_RTCM_1097,   UART1_RTCM_1127,   UART1_RTCM_1230};
inline constexpr std::array UART2_CORRECTIONS = {UART2_RTCM_4072_0, UART2_RTCM_4072_1, UART2_RTCM_1077, UART2_RTCM_1087,
                                                 UART2_RTCM_1097,   UART2_RTCM_1127,   UART2_RTCM_1230};

/// The port settings, then the correction messages of the linking UART at `rate`, then those of the other UART off.
template <size_t PORT_SETTINGS, size_t MESSAGES>
constexpr auto pair_settings(const Setting (&ports)[PORT_SETTINGS], const std::array<Key, MESSAGES>& link,
                             uint32_t rate, const std::array<Key, MESSAGES>& other)
{
    // Room for the ports and both message lists: 4 + 2 * 7 = 18 settings for BASE_THROUGH_US.
    std::array<Setting, PORT_SETTINGS + 2 * MESSAGES> list{};
    size_t count = 0;
    for (const Setting& setting : ports) {
        list[count++] = setting;
    }
    for (const Key key : link) {
        list[count++] = {key, rate};
    }
    // Rates of 0 are listed and not left out, since only a listed key is checked and corrected.
    for (const Key key : other) {
        list[count++] = {key, 0};
    }
    return list;
}

inline constexpr auto BASE_THROUGH_US =
    pair_settings({{UART1_RTCM_OUT, 1}, {UART2_RTCM_OUT, 0}, {UART1_RELPOSNED, 0}, {UART2_RELPOSNED, 0}},
                  UART1_CORRECTIONS, 1, UART2_CORRECTIONS);

// The corrections leave on UART 2, while UART 1 still accepts RTCM. With ROVER_DIRECT this is the
// longest list, 21 settings; a longer one would also need a larger buffer in request_values.
inline constexpr auto BASE_DIRECT = pair_settings({{UART2_ENABLED, 1},
                                                   {UART2_BAUD, DIRECT_LINK_BAUD},
                                                   {UART2_RTCM_OUT, 1},
                                                   {UART1_RTCM_OUT, 0},
                                                   {UART1_RTCM_IN, 1},
                                                   {UART2_RELPOSNED, 0},
                                                   {UART1_RELPOSNED, 0}},
                                                  UART2_CORRECTIONS, 1, UART1_CORRECTIONS);

// The rover sends no corrections, so both message lists get 0 and only the port settings tell the
// links apart.
inline constexpr auto ROVER_THROUGH_US = pair_settings(
    {{UART2_RTCM_OUT, 0}, {UART1_RTCM_IN, 1}, {UART2_RTCM_IN, 0}, {UART1_RELPOSNED, 1}, {UART2_RELPOSNED, 0}},
    UART1_CORRECTIONS, 0, UART2_CORRECTIONS);

// Corrections arrive on UART 2, but NAV-RELPOSNED still leaves on UART 1, where this driver reads
// it.
inline constexpr auto ROVER_DIRECT = pair_settings({{UART2_ENABLED, 1},
                                                    {UART2_BAUD, DIRECT_LINK_BAUD},
                                                    {UART2_RTCM_OUT, 0},
                                                    {UART2_RTCM_IN, 1},
                                                    {UART1_RTCM_IN, 0},
                                                    {UART1_RELPOSNED, 1},
                                                    {UART2_RELPOSNED, 0}},
                                                   UART2_CORRECTIONS, 0, UART1_CORRECTIONS);

} // namespace ubx
