#pragma once

#include <cstddef>
#include <span>

#include "core/bytes/byte_reader.h"

/// A row of a driver's table of the messages that it understands.
template <typename Driver, typename Id>
struct MessageHandler {
    Id id;
    size_t min_size; ///< Up to the end of the last field that is read.
    void (Driver::*handle)(ByteReader);
};

enum class Dispatch { HANDLED, TOO_SHORT, UNKNOWN };

/// Hands a payload to its handler, unless it is too short for the fields that the handler reads.
template <typename Driver, typename Id, size_t ROWS>
Dispatch dispatch(Driver& driver, const MessageHandler<Driver, Id> (&table)[ROWS], std::type_identity_t<Id> id,
                  std::span<const uint8_t> payload)
{
    for (const auto& row : table) {
        if (row.id != id) {
            continue;
        }
        if (payload.size() < row.min_size) {
            return Dispatch::TOO_SHORT;
        }
        (driver.*row.handle)(ByteReader(payload));
        return Dispatch::HANDLED;
    }
    return Dispatch::UNKNOWN;
}
