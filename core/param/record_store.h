#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/param/value.h"
#include "core/storage/storage.h"
#include "platform/hal/semaphore.h"

/// What a stored value belongs to. Names are never stored.
struct RecordId {
    uint16_t key = 0;
    uint32_t group_element = 0;
    qx_var_type type = VarType_None;

    bool operator==(const RecordId&) const = default;
};

/// The parameter area: a header, a chain of records, and a sentinel. Records are overwritten in place or appended,
/// never removed. Any thread: each operation holds the store's semaphore.
class RecordStore {
public:
    enum class Result : uint8_t { STORED, NOT_NEEDED, FULL, CORRUPT };

    /// Starts afresh unless the area, or its backup, has our header.
    void setup();
    void erase();

    /// Empty when there is no such record, and before the store is first set up.
    std::optional<ParamValue> read(const RecordId& id);
    /// Overwrites the record. If there is none, appends one when `may_append`.
    Result write(const RecordId& id, const ParamValue& value, bool may_append);
    /// Shows `visit` every record. False when the chain has no end.
    bool for_each(void (*visit)(const RecordId&, const ParamValue&));

    uint16_t used() const { return _sentinal_offset; }
    uint16_t size() const { return _main.size(); }

private:
    /// Where a scan stopped: at the wanted record, or at the end of the chain.
    struct Stop {
        uint16_t offset = 0;
        bool found = false;
    };

    template <typename Predicate>
    std::optional<Stop> follow_chain(Predicate&& wanted);
    std::optional<Stop> scan(const RecordId& id);
    ParamValue value_at(uint16_t record_offset, qx_var_type type) const;
    Result append(uint16_t offset, const RecordId& id, const ParamValue& value);
    void write_value(uint16_t record_offset, const ParamValue& value);
    void write_word(size_t offset, uint32_t word);

    StorageAccess _main{StorageManager::StorageArea_Parameters};
    StorageAccess _backup{StorageManager::StorageArea_ParametersBackup};
    HAL_Semaphore _semaphore;
    /// Constructors run before the command line has named the storage file, and must not open it by asking for a value.
    std::atomic<bool> _opened{false};
    std::atomic<uint16_t> _sentinal_offset{0};
};

extern constinit RecordStore parameter_records;
