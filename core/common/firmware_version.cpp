/*
 * Fills in the version record at compile time and hands out a reference to it.
 */
#include "core/common/firmware_version.h"

#include "commit_id.h"

// A macro rather than a constant, since adjacent string literals can then be joined into the
// longer text.
#define SHORT_VERSION_TEXT "Kelvrin V4.1.1 BETA4"

namespace {

constexpr uint64_t SIGNATURE = 0x71786677766572FB; // "qxfwver" and 0xFB, from the top byte down
constexpr uint16_t RECORD_VERSION = 0x0100;
constexpr uint8_t VEHICLE_UNDERWATER = 7;
constexpr uint8_t BOARD_LINUX = 7;
constexpr uint16_t BOARD_SUBTYPE_WENDRAL = 1023;
constexpr uint8_t RELEASE_BETA = 128;

} // namespace

// constinit rules out filling the record at start-up, so it is usable before any constructor runs.
// Fields not named here keep their zero or null defaults. The version numbers repeat those in the
// text and must change with it.
constinit const QX_FWVersion QX_FWVersion::fwver{
    .header = SIGNATURE,
    .header_version = RECORD_VERSION,
    .pointer_size = sizeof(void*),
    .vehicle_type = VEHICLE_UNDERWATER,
    .board_type = BOARD_LINUX,
    .board_subtype = BOARD_SUBTYPE_WENDRAL,
    .major = 4,
    .minor = 1,
    .patch = 1,
    .fw_type = RELEASE_BETA,
    .fw_string = SHORT_VERSION_TEXT " (" KELVRIN_COMMIT_ID ")",
    .fw_hash_str = KELVRIN_COMMIT_ID,
    .fw_short_string = SHORT_VERSION_TEXT,
};

const QX_FWVersion& QX::fwversion()
{
    return QX_FWVersion::fwver;
}
