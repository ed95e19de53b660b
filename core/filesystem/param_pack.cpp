#include "core/filesystem/param_pack.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/board_config/board_config.h"
#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/param/candidates.h"
#include "core/param/value.h"
#include "core/scheduler/scheduler.h"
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

/// One entry of an upload, and the parameter that it names.
struct Entry {
    UploadEntry read;
    QX_Param* param = nullptr;
    qx_var_type type = VarType_None;
    uint16_t flags = 0;
    /// What the parameter takes from the entry, converted as a value set by message is; none for a value that it
    /// cannot take, such as NaN or a value of a type that is no number.
    std::optional<ParamValue> taken;
    float sent = NAN;
    /// Its switch was turned on in memory so that the members of its group could be found.
    bool switched_on = false;

    bool is_found() const { return param != nullptr && ParamValue::is_scalar(type); }

    void find()
    {
        param = QX_Param::find(read.name.data(), &type, &flags);
        taken.reset();
        const auto sent_type = static_cast<qx_var_type>(read.type);
        if (!is_found() || !ParamValue::is_scalar(sent_type)) {
            return;
        }
        ParamValue value(sent_type);
        std::copy(read.value.begin(), read.value.end(), value.bytes().begin());
        sent = static_cast<float>(value.number());
        if (!std::isfinite(sent)) {
            return;
        }
        // A float would lose the low bits of a large integer.
        taken = type == VarType_Int32 && sent_type == VarType_Int32 ? value : ParamValue::converted(type, sent);
    }
};

/// What becomes of one entry.
struct Judgement {
    enum class Verdict : uint8_t {
        SKIP,   ///< no parameter of this vehicle has the name
        KEEP,   ///< a value that may not be set, but is the one in force: no refusal
        TAKE,   ///< set and stored, changed or not
        REFUSE, ///< a change that the parameter may not take: the whole upload is refused
    };

    Verdict verdict = Verdict::SKIP;
    bool changes = false;
    /// An 8-bit enable switch turned on, which may create the objects of its group and their parameters.
    bool switches_group_on = false;
};

/// The scalars of the vehicle, those of groups that are switched off among them: no file names more of them.
size_t count_all_parameters()
{
    size_t count = 0;
    QX_Param::ParamToken token;
    qx_var_type type = VarType_None;
    for (const QX_Param* param = QX_Param::first(&token, &type); param != nullptr;
         param = QX_Param::next(&token, &type, false)) {
        count += ParamValue::is_scalar(type);
    }
    return count;
}

/// The entries of a well-formed file; none for a malformed one.
std::optional<std::vector<Entry>> read_entries(std::span<const uint8_t> file)
{
    std::vector<Entry> entries;
    const bool whole = for_each_entry(file, [&](const UploadEntry& read) { entries.push_back({.read = read}); });
    return whole ? std::optional(std::move(entries)) : std::nullopt;
}

/// The name of an entry that names a parameter, or a name, that an earlier entry names; null when there is none.
const char* find_repeat(const std::vector<Entry>& entries)
{
    std::vector<const Entry*> sorted;
    sorted.reserve(entries.size());
    for (const Entry& entry : entries) {
        sorted.push_back(&entry);
    }
    // Two spellings of one name find one parameter; names that find none are told apart by their letters.
    const auto key = [](const Entry* entry) {
        return std::pair(entry->param, std::string_view(entry->param == nullptr ? entry->read.name.data() : ""));
    };
    std::ranges::sort(sorted, std::less{}, key);
    const auto repeat = std::ranges::adjacent_find(sorted, std::equal_to{}, key);
    return repeat != sorted.end() ? (*repeat)->read.name.data() : nullptr;
}

/// Judges every entry with the file's own values supposed in force, and nothing of them set: a file that raises a
/// bound, as COMPASS_OFFS_MAX bounds the offsets, gives the values within it wherever they stand, a file that makes an
/// output a thruster brings the ends that it is judged by, and one that leaves a value beyond a bound that it lowers
/// is refused. The caller holds the main loop, so that the vehicle does not arm between the judgement and the setting.
std::vector<Judgement> judge(const std::vector<Entry>& entries)
{
    ParamCandidates candidates;
    candidates.reserve(entries.size());
    for (const Entry& entry : entries) {
        if (entry.taken) {
            candidates.suppose(*entry.param, *entry.taken);
        }
    }
    std::vector<Judgement> judged(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (!entry.is_found()) {
            continue;
        }
        const ParamValue before(entry.type, *entry.param);
        bool allowed = false;
        if (entry.taken) {
            const ParamCandidates::Judging supposing(candidates, entry.param);
            allowed = may_change(*entry.param, entry.flags) && entry.param->accepts(entry.sent);
        }
        using Verdict = Judgement::Verdict;
        Judgement& judgement = judged[i];
        judgement.changes = entry.taken && *entry.taken != before;
        judgement.verdict = allowed                             ? Verdict::TAKE
                            : entry.taken && !judgement.changes ? Verdict::KEEP
                                                                : Verdict::REFUSE;
        judgement.switches_group_on = judgement.verdict == Verdict::TAKE && entry.type == VarType_Int8 &&
                                      (entry.flags & QX_ParamRow::FLAG_ENABLE) != 0 &&
                                      before == ParamValue(entry.type) && judgement.changes;
    }
    return judged;
}

void report_refusal(const Entry& entry)
{
    // As a refused set by message is, so that the pilot knows which value kept the file from being taken.
    send_text(MAV_SEVERITY_WARNING, "Param write denied (%s)", entry.read.name.data());
}

/// True when the file names a parameter that this vehicle does not have, and switches on a group that may bring it.
bool may_find_more(const std::vector<Entry>& entries, const std::vector<Judgement>& judged)
{
    return std::ranges::any_of(entries, [](const Entry& entry) { return entry.param == nullptr; }) &&
           std::ranges::any_of(judged, &Judgement::switches_group_on);
}

/// Turns off, in memory, the switches that the search turned on.
void switch_back_off(std::vector<Entry>& entries)
{
    for (Entry& entry : entries) {
        if (entry.switched_on) {
            assign_truncated(*entry.param, entry.type, 0);
            entry.switched_on = false;
        }
    }
    QX_Param::invalidate_count();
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
    // A group switched on or off meanwhile, by any station, script or file, moves every entry after it: the rest of the
    // file would give the reader a list that the vehicle never held, under a count that is no longer its own. The
    // download fails, and the reader starts again with the list as it now is.
    const uint16_t count = QX_Param::count_parameters();
    if (_count.value_or(count) != count) {
        return -1;
    }
    _count = count;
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
    std::optional<std::vector<Entry>> read = read_entries(file);
    if (!read) {
        return EINVAL;
    }
    std::vector<Entry>& entries = *read;
    // The judgement holds the main loop, and its length is bounded by what the vehicle holds, not by what a file
    // brings: a file names each parameter once at most.
    if (entries.size() > count_all_parameters()) {
        send_text(MAV_SEVERITY_WARNING, "Param file has more entries than parameters");
        return EINVAL;
    }
    for (Entry& entry : entries) {
        entry.find();
    }

    // A group that the file switches on may create objects with parameters of their own, which only a further look
    // finds. Only for that, and only when the file names something not yet found, are its switches turned on in
    // memory, between the looks, and turned off again if anything is refused; every other value is judged as a
    // candidate and set only once the whole file is taken.
    constexpr int MAX_PASSES = 4;
    constexpr uint16_t GROUP_START_MS = 100;
    std::vector<Judgement> judged;
    for (int pass = 1;; ++pass) {
        if (const char* repeated = find_repeat(entries)) {
            send_text(MAV_SEVERITY_WARNING, "Param file repeats %s", repeated);
            switch_back_off(entries);
            return EINVAL;
        }
        std::optional<WithSemaphore> main_loop;
        if (QX_Scheduler* const scheduler = QX_Scheduler::get_singleton()) {
            main_loop.emplace(scheduler->get_semaphore(), __LINE__);
        }
        judged = judge(entries);
        if (std::ranges::any_of(judged, [](const Judgement& j) { return j.verdict == Judgement::Verdict::REFUSE; })) {
            main_loop.reset();
            for (size_t i = 0; i < entries.size(); ++i) {
                if (judged[i].verdict == Judgement::Verdict::REFUSE) {
                    report_refusal(entries[i]);
                }
            }
            switch_back_off(entries);
            return EACCES;
        }
        if (pass == MAX_PASSES || !may_find_more(entries, judged)) {
            // Taken: set at once, so that the main loop meets the file whole.
            for (size_t i = 0; i < entries.size(); ++i) {
                if (judged[i].verdict == Judgement::Verdict::TAKE) {
                    entries[i].taken->copy_to(*entries[i].param);
                }
            }
            break;
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (judged[i].switches_group_on) {
                entries[i].taken->copy_to(*entries[i].param);
                entries[i].switched_on = true;
            }
        }
        QX_Param::invalidate_count();
        main_loop.reset();
        hal.scheduler->delay(GROUP_START_MS);
        for (Entry& entry : entries) {
            if (entry.param == nullptr) {
                entry.find();
            }
        }
    }

    // Stored outside the main loop's hold; a value that finds no place lasts until the next start, and a station told
    // of success would take it for stored.
    bool all_stored = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (judged[i].verdict == Judgement::Verdict::TAKE) {
            all_stored = entries[i].param->save_sync(judged[i].changes || entries[i].switched_on, false) && all_stored;
        }
    }
    return all_stored ? 0 : ENOSPC;
}

} // namespace param_pack
