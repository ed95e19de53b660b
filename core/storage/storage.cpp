/*
 * Presents the scattered storage areas of one type as a single run of bytes and moves data between
 * that run and the hardware. Both block calls go through for_each_piece(), which splits a range at
 * the seams between areas; the typed reads and writes and copy_area() build on those block calls.
 * Nothing is buffered here, so each write goes straight to the HAL.
 */
#include "core/storage/storage.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "platform/hal/hal.h"
#include "platform/hal/storage.h"

namespace {

static_assert(std::endian::native == std::endian::little, "values are stored as they lie in memory");
// Only the last entry is checked, 15232 + 1024 = 16256, so this bounds the whole layout only while
// the table stays in ascending order.
static_assert(StorageManager::layout.back().offset + StorageManager::layout.back().length <= HAL_STORAGE_SIZE);

/// Calls `move(offset in storage, bytes done so far, length)` for each piece of a range. Returns the bytes covered.
template <typename Mover>
size_t for_each_piece(StorageManager::StorageType type, size_t offset, size_t length, Mover&& move)
{
    size_t done = 0;
    for (const StorageManager::Area& area : StorageManager::layout) {
        if (done == length) {
            break;
        }
        if (area.type != type) {
            continue;
        }
        // The offset counts through areas of this type alone, in table order. For parameters,
        // offset 1278 and length 4 give two bytes at 1278 and then, with the offset back at 0, two
        // bytes at 4096.
        if (offset >= area.length) {
            offset -= area.length;
            continue;
        }
        const size_t piece = std::min(length - done, area.length - offset);
        move(static_cast<uint16_t>(area.offset + offset), done, piece);
        done += piece;
        offset = 0;
    }
    return done;
}

// The result of read_block() can be dropped because bytes past the end come back as zero, so a
// value wholly outside reads as 0.
template <typename T>
T read_value(const StorageAccess& access, size_t offset)
{
    T value{};
    access.read_block(&value, offset, sizeof(value));
    return value;
}

} // namespace

void StorageManager::erase()
{
    if (!hal.storage->erase()) {
        std::puts("StorageManager: erase failed");
    }
}

bool StorageAccess::read_block(void* destination, size_t offset, size_t length) const
{
    auto* bytes = static_cast<uint8_t*>(destination);
    const size_t covered = for_each_piece(_type, offset, length, [&](uint16_t at, size_t done, size_t piece) {
        hal.storage->read_block(bytes + done, at, piece);
    });
    std::fill(bytes + covered, bytes + length, 0);
    return covered == length;
}

bool StorageAccess::write_block(size_t offset, const void* source, size_t length) const
{
    const auto* bytes = static_cast<const uint8_t*>(source);
    const size_t covered = for_each_piece(_type, offset, length, [&](uint16_t at, size_t done, size_t piece) {
        hal.storage->write_block(at, bytes + done, piece);
    });
    return covered == length;
}

uint8_t StorageAccess::read_byte(size_t offset) const
{
    return read_value<uint8_t>(*this, offset);
}

uint16_t StorageAccess::read_uint16(size_t offset) const
{
    return read_value<uint16_t>(*this, offset);
}

uint32_t StorageAccess::read_uint32(size_t offset) const
{
    return read_value<uint32_t>(*this, offset);
}

float StorageAccess::read_float(size_t offset) const
{
    return read_value<float>(*this, offset);
}

void StorageAccess::write_byte(size_t offset, uint8_t value) const
{
    write_block(offset, &value, sizeof(value));
}

void StorageAccess::write_uint16(size_t offset, uint16_t value) const
{
    write_block(offset, &value, sizeof(value));
}

void StorageAccess::write_uint32(size_t offset, uint32_t value) const
{
    write_block(offset, &value, sizeof(value));
}

void StorageAccess::write_float(size_t offset, float value) const
{
    write_block(offset, &value, sizeof(value));
}

bool StorageAccess::copy_area(const StorageAccess& source) const
{
    // Bounded by both sizes, so neither block call runs past an end: rally (750) into fence (672)
    // moves 672 bytes in 21 chunks. An empty source copies nothing and succeeds.
    const size_t total = std::min(source.size(), size());
    uint8_t chunk[32];
    for (size_t offset = 0; offset < total; offset += sizeof(chunk)) {
        const size_t length = std::min(sizeof(chunk), total - offset);
        if (!source.read_block(chunk, offset, length) || !write_block(offset, chunk, length)) {
            return false;
        }
    }
    return true;
}
