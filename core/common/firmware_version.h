#pragma once

#include <cstdint>

/// What this program is. Tools find the record in the program image by its signature, so its field order is fixed.
struct [[gnu::packed, gnu::aligned(alignof(void*))]] QX_FWVersion
{
    uint64_t header = 0;
    uint16_t header_version = 0;
    uint8_t pointer_size = 0;
    uint8_t reserved = 0;
    uint8_t vehicle_type = 0;
    uint8_t board_type = 0;
    uint16_t board_subtype = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
    uint8_t fw_type = 0; ///< a FIRMWARE_VERSION_TYPE
    uint32_t os_sw_version = 0;
    const char* fw_string = nullptr;       ///< the short text, then the commit in parentheses
    const char* fw_hash_str = nullptr;     ///< the commit, eight characters
    const char* fw_short_string = nullptr; ///< name and version
    const char* middleware_name = nullptr;
    const char* middleware_hash_str = nullptr;
    const char* os_name = nullptr;
    const char* os_hash_str = nullptr;

    static const QX_FWVersion fwver;
};
static_assert(sizeof(QX_FWVersion) == 24 + 7 * sizeof(void*));

namespace QX {
const QX_FWVersion& fwversion();
}
