#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/param/param.h"

/// The packed parameter file, little-endian throughout:
///
///     header  magic, number of entries, then the number of parameters in all (download) or the file's length (upload)
///     entry   type and flags (a nibble each); characters shared with the previous name and characters stored less one
///             (a nibble each); the stored characters; the value
///
/// A download may have zero bytes in front of an entry. They keep its value inside one block, so that a block fetched
/// again later cannot splice two values together.
namespace param_pack {

inline constexpr uint32_t MAX_UPLOAD_SIZE = 65535;

using Name = std::array<char, QX_Param::MAX_NAME_LENGTH + 1>;

/// Which of the visible parameters a download holds.
struct Selection {
    uint16_t start = 0;
    uint16_t count = 0; ///< 0 means all
};

/// Produces a download at any offset, from the live values, without holding it in memory.
class Download {
public:
    explicit Download(Selection selection = {}) : _selection(selection) {}

    /// Returns the bytes produced, fewer at the end. The first read sets the block size; -1 for a later read of another
    /// size, for a header whose selection starts past the last parameter, and for any read once a group switched on
    /// or off has changed the count since the first.
    int32_t read(uint32_t offset, std::span<uint8_t> out);

private:
    static constexpr size_t MAX_ENTRY_SIZE = 3 + 2 + QX_Param::MAX_NAME_LENGTH + 4;

    /// A place in the file: one packed entry, and what is needed to pack the next.
    struct Cursor {
        QX_Param::ParamToken token;
        uint16_t entries_packed = 0;
        Name name{};
        uint32_t entry_offset = 0;
        uint8_t entry_size = 0;
        std::array<uint8_t, MAX_ENTRY_SIZE> entry{};
    };

    bool pack_header(Cursor& cursor) const;
    bool pack_next(Cursor& cursor) const;
    Cursor& cursor_for(uint32_t offset);

    Selection _selection;
    uint32_t _block_size = 0;
    std::optional<uint16_t> _count;   ///< of the parameters as the first read found them
    uint32_t _file_size = UINT32_MAX; ///< until the end has been reached
    /// The first follows the transfer; the second serves requests for lost blocks, which would otherwise rewind it.
    std::array<Cursor, 2> _cursors{};
};

/// Sets and stores the parameters in an uploaded file, all or none of them. 0, or the error: EINVAL, with nothing
/// changed, when the file is malformed; EACCES, with nothing changed, when a value would change a parameter that may
/// not take it (read-only, guarded, or refused by its owner's check), each such value named to the pilot; ENOSPC when
/// a value was set but found no place in storage, so that it lasts only until the next start. A name that the vehicle
/// does not have is passed over.
int apply_upload(std::span<const uint8_t> file);

} // namespace param_pack
