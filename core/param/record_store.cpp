/*
 * Keeps parameter values as a chain of variable-length records in a storage area, mirrored to a
 * backup area. The chain starts just after the area header, and each record's type gives the
 * distance to the next, until an end mark. Reading, writing and loading all walk it through
 * follow_chain(). A value whose record exists is overwritten in place, while a new one goes where
 * the end mark stood. The walking and writing helpers take no lock themselves, so their callers
 * must hold _semaphore.
 */
#include "core/param/record_store.h"

#include "core/internal_error/internal_error.h"
#include "core/param/tree.h"

// Constant initialization makes the store usable from constructors of other static objects,
// whatever their order.
constinit RecordStore parameter_records;

namespace {

/// The area header, each record's header and the sentinel are one little-endian word each.
constexpr uint16_t WORD_SIZE = 4;
constexpr uint32_t AREA_HEADER = 0x00064150; // "PA", revision 6, a spare byte
constexpr uint32_t AREA_HEADER_MASK = 0x00FFFFFF;
constexpr uint32_t SENTINEL = 0x003FFFFF;

// A record's header: the low eight key bits, five type bits, the ninth key bit, then the group element.
constexpr unsigned TYPE_SHIFT = 8;
constexpr unsigned KEY_HIGH_SHIFT = 13;
constexpr unsigned ELEMENT_SHIFT = 14;
constexpr uint32_t TYPE_MASK = 0x1F;
constexpr uint32_t KEY_MASK = 0x1FF;

// Key 0x105, type 4 and element 3 give 0x05 + 0x400 + 0x2000 + 0xC000 = 0xE405, which decode()
// splits back into the same three.
uint32_t encode(const RecordId& id)
{
    const uint32_t key = id.key;
    return (key & 0xFF) | uint32_t{id.type} << TYPE_SHIFT | (key >> 8 & 1) << KEY_HIGH_SHIFT |
           id.group_element << ELEMENT_SHIFT;
}

RecordId decode(uint32_t word)
{
    return {.key = static_cast<uint16_t>((word & 0xFF) | (word >> KEY_HIGH_SHIFT & 1) << 8),
            .group_element = word >> ELEMENT_SHIFT,
            .type = static_cast<qx_var_type>(word >> TYPE_SHIFT & TYPE_MASK)};
}

/// Besides the sentinel, this accepts what a never-written or half-written area holds.
bool ends_chain(uint32_t word)
{
    // The sentinel decodes to type 31 and key 511, so no real record may use either: the chain
    // would end there and hide all that follows.
    const RecordId id = decode(word);
    return word == 0 || id.type == TYPE_MASK || id.key == KEY_MASK;
}

bool has_our_header(const StorageAccess& area)
{
    return (area.read_uint32(0) & AREA_HEADER_MASK) == AREA_HEADER;
}

} // namespace

void RecordStore::setup()
{
    WITH_SEMAPHORE(_semaphore);
    _opened = true;
    if (!has_our_header(_main)) {
        // The backup is consulted before anything overwrites it; it is refreshed from the main
        // area only once that has a good header.
        if (has_our_header(_backup) && _main.copy_area(_backup)) {
            QX_INTERNAL_ERROR(params_restored);
            return;
        }
        PARAM_COMPLAIN("%s:%d: bad header in setup - erasing\n");
        // This takes _semaphore a second time on the same thread, so the semaphore must be
        // recursive.
        erase();
    }
    _backup.copy_area(_main);
}

void RecordStore::erase()
{
    WITH_SEMAPHORE(_semaphore);
    _opened = true;
    write_word(0, AREA_HEADER);
    write_word(WORD_SIZE, SENTINEL);
    _sentinal_offset = WORD_SIZE;
}

template <typename Predicate>
std::optional<RecordStore::Stop> RecordStore::follow_chain(Predicate&& wanted)
{
    for (uint16_t offset = WORD_SIZE; offset + WORD_SIZE <= size();) {
        const uint32_t word = _main.read_uint32(offset);
        if (ends_chain(word)) {
            _sentinal_offset = offset;
            return Stop{offset, false};
        }
        const RecordId id = decode(word);
        if (wanted(id, offset)) {
            return Stop{offset, true};
        }
        // A record at 4 with a four-byte value puts the next header at 4 + 4 + 4 = 12.
        offset += WORD_SIZE + ParamValue::type_size(id.type);
    }
    // No end mark before the area ran out: callers treat this as corruption, unlike a record that
    // is merely absent.
    return std::nullopt;
}

std::optional<RecordStore::Stop> RecordStore::scan(const RecordId& id)
{
    const std::optional<Stop> stop = follow_chain([&](const RecordId& each, uint16_t) { return each == id; });
    if (!stop) {
        PARAM_COMPLAIN("%s:%d: scan past end of eeprom\n");
    }
    return stop;
}

bool RecordStore::for_each(void (*visit)(const RecordId&, const ParamValue&))
{
    WITH_SEMAPHORE(_semaphore);
    _opened = true;
    // Returning false for every record keeps the walk going to the end mark. The visitor runs with
    // _semaphore held.
    const auto show = [&](const RecordId& id, uint16_t offset) {
        if (id.type < VarType_Group) {
            visit(id, value_at(offset, id.type));
        }
        return false;
    };
    return follow_chain(show).has_value();
}

std::optional<ParamValue> RecordStore::read(const RecordId& id)
{
    // Until setup(), erase(), for_each() or write() has run, every parameter counts as not stored.
    if (!_opened) {
        return std::nullopt;
    }
    WITH_SEMAPHORE(_semaphore);
    const std::optional<Stop> stop = scan(id);
    return stop && stop->found ? std::optional(value_at(stop->offset, id.type)) : std::nullopt;
}

RecordStore::Result RecordStore::write(const RecordId& id, const ParamValue& value, bool may_append)
{
    WITH_SEMAPHORE(_semaphore);
    _opened = true;
    const std::optional<Stop> stop = scan(id);
    if (!stop) {
        return Result::CORRUPT;
    }
    if (stop->found) {
        write_value(stop->offset, value);
        return Result::STORED;
    }
    // Only a missing record depends on `may_append`; an existing one is rewritten even with a
    // default value, or the old value would return at the next load.
    return may_append ? append(stop->offset, id, value) : Result::NOT_NEEDED;
}

RecordStore::Result RecordStore::append(uint16_t offset, const RecordId& id, const ParamValue& value)
{
    const size_t end = offset + WORD_SIZE + value.bytes().size();
    // Room is needed for the new sentinel too, and the test is strict: with a size of 100, a
    // four-byte value at 88 gives 96 + 4 = 100 and is refused.
    if (end + WORD_SIZE >= size()) {
        return Result::FULL;
    }
    // The header replaces the old sentinel last, so that the chain is whole wherever the power fails.
    write_word(end, SENTINEL);
    _sentinal_offset = static_cast<uint16_t>(end);
    write_value(offset, value);
    write_word(offset, encode(id));
    return Result::STORED;
}

ParamValue RecordStore::value_at(uint16_t record_offset, qx_var_type type) const
{
    ParamValue value(type);
    _main.read_block(value.bytes().data(), record_offset + WORD_SIZE, value.bytes().size());
    return value;
}

void RecordStore::write_value(uint16_t record_offset, const ParamValue& value)
{
    for (const StorageAccess* area : {&_main, &_backup}) {
        area->write_block(record_offset + WORD_SIZE, value.bytes().data(), value.bytes().size());
    }
}

void RecordStore::write_word(size_t offset, uint32_t word)
{
    _main.write_uint32(offset, word);
    _backup.write_uint32(offset, word);
}
