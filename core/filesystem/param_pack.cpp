#include "core/filesystem/param_pack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/board_config/board_config.h"
#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/param/value.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

namespace param_pack {
namespace {

constexpr uint16_t MAGIC = 0x671B;
constexpr size_t ENTRY_HEADER_SIZE = 2;

struct UploadEntry {
    Name name{};
    uint8_t type = 0;
    std::span<const uint8_t> value;
};

/// Reads the entry after `entry`, whose name it builds on. False when it is malformed or passes the end of the file.
bool read_entry(ByteReader& in, UploadEntry& entry)
{
    const uint8_t type_and_flags = in.u8();
    const uint8_t lengths = in.u8();
    const size_t shared = lengths & 0x0F;
    const std::span<const uint8_t> stored = in.bytes((lengths >> 4) + 1);
    const size_t name_length = shared + stored.size();
    entry.type = type_and_flags;
    entry.value = in.bytes(entry.type == VarType_Int8 ? 1 : entry.type == VarType_Int16 ? 2 : 4);
    if (!in.ok() || type_and_flags > 0x0F || name_length > QX_Param::MAX_NAME_LENGTH) {
        return false;
    }
    std::fill(std::copy(stored.begin(), stored.end(), entry.name.begin() + shared), entry.name.end(), '\0');
    // A zero in a name is a block that never arrived, or a claim to share more than the previous name has.
    return std::strlen(entry.name.data()) == name_length;
}

template <typename Visitor>
bool for_each_entry(std::span<const uint8_t> file, Visitor&& visit)
{
    ByteReader in(file);
    const uint16_t magic = in.u16_le();
    const uint16_t count = in.u16_le();
    const uint16_t length = in.u16_le();
    if (!in.ok() || magic != MAGIC || length != file.size()) {
        return false;
    }
    UploadEntry entry;
    for (uint16_t index = 0; index < count; ++index) {
        if (!read_entry(in, entry)) {
            return false;
        }
        visit(entry);
    }
    return true;
}

bool may_change(const QX_Param& param, uint16_t flags)
{
    const bool guarded = (flags & QX_ParamRow::FLAG_GUARDED) != 0;
    return !param.is_read_only() && (!guarded || QX_BoardConfig::allow_guarded_parameters());
}

struct Applied {
    bool group_switched_on = false;
    bool stored = true; ///< or needed no storing
};

/// `first_pass` tells a refusal to the pilot, once for each upload.
Applied apply_entry(const UploadEntry& entry, bool first_pass)
{
    const auto sent_type = static_cast<qx_var_type>(entry.type);
    qx_var_type type = VarType_None;
    uint16_t flags = 0;
    QX_Param* param = QX_Param::find(entry.name.data(), &type, &flags);
    if (!ParamValue::is_scalar(type) || !ParamValue::is_scalar(sent_type)) {
        return {};
    }

    ParamValue sent(sent_type);
    std::copy(entry.value.begin(), entry.value.end(), sent.bytes().begin());
    const ParamValue before(type, *param);
    if (!may_change(*param, flags) || !param->accepts(static_cast<float>(sent.number()))) {
        // As a refused set by message is, so that the pilot knows which values of the file were not taken.
        if (first_pass && sent.number() != before.number()) {
            send_text(MAV_SEVERITY_WARNING, "Param write denied (%s)", entry.name.data());
        }
        return {};
    }
    if (type == VarType_Int32 && sent_type == VarType_Int32) {
        sent.copy_to(*param); // a float would lose the low bits
    } else {
        param->set_float(static_cast<float>(sent.number()), type);
    }
    const bool changed = ParamValue(type, *param) != before;
    const bool stored = param->save_sync(changed, false);

    const bool is_switch = type == VarType_Int8 && (flags & QX_ParamRow::FLAG_ENABLE) != 0;
    return {.group_switched_on = is_switch && changed && before == ParamValue(type), .stored = stored};
}

} // namespace

int32_t Download::read(uint32_t offset, std::span<uint8_t> out)
{
    if (_block_size == 0) {
        _block_size = static_cast<uint32_t>(out.size());
    }
    if (out.size() != _block_size) {
        return -1;
    }
    Cursor& cursor = cursor_for(offset);
    if (cursor.entry_size == 0 && !pack_header(cursor)) {
        return -1;
    }

    uint32_t done = 0;
    while (done < out.size() && offset + done < _file_size) {
        const uint32_t inside = offset + done - cursor.entry_offset;
        if (inside < cursor.entry_size) {
            out[done++] = cursor.entry[inside];
        } else if (!pack_next(cursor)) {
            _file_size = cursor.entry_offset + cursor.entry_size;
        }
    }
    return static_cast<int32_t>(done);
}

Download::Cursor& Download::cursor_for(uint32_t offset)
{
    for (Cursor& cursor : _cursors) {
        if (cursor.entry_offset <= offset) {
            return cursor;
        }
    }
    return _cursors.back() = {};
}

bool Download::pack_header(Cursor& cursor) const
{
    const uint16_t total = QX_Param::count_parameters();
    if (total <= _selection.start) {
        return false;
    }
    const uint16_t remaining = total - _selection.start;
    ByteWriter out(cursor.entry);
    out.u16_le(MAGIC);
    out.u16_le(_selection.count != 0 ? std::min(_selection.count, remaining) : remaining);
    out.u16_le(total);
    cursor.entry_size = static_cast<uint8_t>(out.size());
    return true;
}

bool Download::pack_next(Cursor& cursor) const
{
    if (_selection.count != 0 && cursor.entries_packed == _selection.count) {
        return false;
    }
    qx_var_type type = VarType_None;
    const QX_Param* param = cursor.entries_packed == 0 ? QX_Param::find_by_index(_selection.start, &type, &cursor.token)
                                                       : QX_Param::next_scalar(&cursor.token, &type);
    Name name{};
    if (param != nullptr) {
        param->copy_name_token(cursor.token, name.data(), name.size(), true);
    }
    const size_t name_length = std::strlen(name.data());
    if (name_length == 0) {
        return false;
    }

    // The format stores at least one character, even of a name that the previous one begins with.
    const auto last_letter = name.begin() + name_length - 1;
    const size_t shared = std::mismatch(name.begin(), last_letter, cursor.name.begin()).first - name.begin();
    const size_t stored = name_length - shared;
    const ParamValue value(type, *param);
    const size_t value_size = value.bytes().size();

    cursor.entry_offset += cursor.entry_size;
    const size_t overhang = (cursor.entry_offset + ENTRY_HEADER_SIZE + stored + value_size) % _block_size;
    ByteWriter out(cursor.entry);
    out.fill(0, overhang > 0 && overhang < value_size ? value_size - overhang : 0);
    out.u8(type);
    out.u8(static_cast<uint8_t>(shared | (stored - 1) << 4));
    out.text(&name[shared], stored);
    out.bytes(value.bytes());

    cursor.entry_size = static_cast<uint8_t>(out.size());
    cursor.name = name;
    ++cursor.entries_packed;
    return true;
}

int apply_upload(std::span<const uint8_t> file)
{
    if (!for_each_entry(file, [](const UploadEntry&) {})) {
        return EINVAL;
    }

    // A group that is switched on may create objects with parameters of their own, which a further pass then finds.
    constexpr int MAX_PASSES = 4;
    constexpr uint16_t GROUP_START_MS = 100;
    bool another_pass = true;
    bool all_stored = true;
    for (int pass = 0; pass < MAX_PASSES && another_pass; ++pass) {
        another_pass = false;
        for_each_entry(file, [&](const UploadEntry& entry) {
            const Applied applied = apply_entry(entry, pass == 0);
            all_stored = all_stored && applied.stored;
            if (applied.group_switched_on) {
                another_pass = true;
                hal.scheduler->delay(GROUP_START_MS);
            }
        });
    }
    // The file was taken, but a station told of success would take the values for stored.
    return all_stored ? 0 : ENOSPC;
}

} // namespace param_pack
