#include "core/filesystem/param_pack.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "core/board_config/board_config.h"
#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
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

/// The value that a parameter of `type` takes from `sent`, converted as a value set by message is; none for a value
/// that it cannot take, such as NaN.
std::optional<ParamValue> value_taken(qx_var_type type, const ParamValue& sent)
{
    if (type == VarType_Int32 && sent.type() == VarType_Int32) {
        return sent; // a float would lose the low bits
    }
    struct {
        QX_ParamInt8 int8;
        QX_ParamInt16 int16;
        QX_ParamInt32 int32;
        QX_ParamFloat real;
    } scratch;
    QX_Param& converted = type == VarType_Int8    ? static_cast<QX_Param&>(scratch.int8)
                          : type == VarType_Int16 ? static_cast<QX_Param&>(scratch.int16)
                          : type == VarType_Int32 ? static_cast<QX_Param&>(scratch.int32)
                                                  : static_cast<QX_Param&>(scratch.real);
    if (!converted.set_float(static_cast<float>(sent.number()), type)) {
        return std::nullopt;
    }
    return ParamValue(type, converted);
}

/// What becomes of one entry, judged against the values in force.
struct Judgement {
    enum class Verdict : uint8_t {
        SKIP,   ///< no parameter of this vehicle has the name
        KEEP,   ///< a value that may not be set, but is the one in force: no refusal
        TAKE,   ///< set and stored, changed or not
        REFUSE, ///< a change that the parameter may not take: the whole upload is refused
    };

    Verdict verdict = Verdict::SKIP;
    QX_Param* param = nullptr;
    qx_var_type type = VarType_None;
    uint16_t flags = 0;
    ParamValue before{VarType_None};
    ParamValue taken{VarType_None};
    /// The owner and the flags take the value as things stand, whether it changes or not.
    bool allowed = false;

    bool changes() const { return taken != before; }
    /// An 8-bit enable switch turned on, which may create the objects of its group and their parameters.
    bool switches_group_on() const
    {
        return type == VarType_Int8 && (flags & QX_ParamRow::FLAG_ENABLE) != 0 && before == ParamValue(type) &&
               changes();
    }
};

/// The parameter that an entry names. Finding one walks the tree, which is slow beside the judgement itself.
struct Found {
    QX_Param* param = nullptr;
    qx_var_type type = VarType_None;
    uint16_t flags = 0;
};

Found find_entry(const UploadEntry& entry)
{
    Found found;
    found.param = QX_Param::find(entry.name.data(), &found.type, &found.flags);
    return found;
}

Judgement judge(const UploadEntry& entry, const Found& found)
{
    Judgement judged;
    judged.param = found.param;
    judged.type = found.type;
    judged.flags = found.flags;
    if (judged.param == nullptr || !ParamValue::is_scalar(judged.type)) {
        return judged;
    }
    judged.before = ParamValue(judged.type, *judged.param);
    const auto sent_type = static_cast<qx_var_type>(entry.type);
    std::optional<ParamValue> taken;
    float sent_number = NAN;
    if (ParamValue::is_scalar(sent_type)) {
        ParamValue sent(sent_type);
        std::copy(entry.value.begin(), entry.value.end(), sent.bytes().begin());
        taken = value_taken(judged.type, sent);
        sent_number = static_cast<float>(sent.number());
    }
    if (taken) {
        judged.taken = *taken;
    }
    judged.allowed = taken && may_change(*judged.param, judged.flags) && judged.param->accepts(sent_number);
    using Verdict = Judgement::Verdict;
    judged.verdict = judged.allowed ? Verdict::TAKE : taken && !judged.changes() ? Verdict::KEEP : Verdict::REFUSE;
    return judged;
}

Judgement judge(const UploadEntry& entry)
{
    return judge(entry, find_entry(entry));
}

void report_refusal(const UploadEntry& entry)
{
    // As a refused set by message is, so that the pilot knows which value kept the file from being taken.
    send_text(MAV_SEVERITY_WARNING, "Param write denied (%s)", entry.name.data());
}

/// What an upload has changed so far, to be put back when it is refused.
class Changes {
public:
    void record(QX_Param& param, const ParamValue& before) { _changes.push_back({&param, before}); }

    /// Puts every value back, and its record where the upload stored one: nothing of the file is left.
    void undo() { put_back(true); }

    /// Puts every value back in memory alone, after a trial that stored nothing.
    void put_back_in_memory() { put_back(false); }

private:
    void put_back(bool records)
    {
        for (auto change = _changes.rbegin(); change != _changes.rend(); ++change) {
            change->before.copy_to(*change->param);
            if (records && change->param->configured_in_storage()) {
                change->param->save_sync(false, false);
            }
        }
        _changes.clear();
        QX_Param::invalidate_count();
    }

    struct Change {
        QX_Param* param;
        ParamValue before;
    };

    std::vector<Change> _changes;
};

/// Hands `take` each entry that may be set, judged with the values that the file has given so far in force, in as many
/// rounds as it takes: a file that raises a bound, as COMPASS_OFFS_MAX bounds the offsets, gives the values within it
/// wherever they stand. Then every value that the file changed must still be one that its owner takes with the whole
/// file in force, as a later entry may lower an earlier one's bound. True when so; else each entry left is named.
/// `judge_at` judges an entry, given with its place in the file.
template <typename Judge, typename Take>
bool take_in_turn(std::span<const uint8_t> file, Judge&& judge_at, Take&& take)
{
    enum class State : uint8_t { LEFT, TAKEN, CHANGED };
    std::vector<State> states;
    for (bool progress = true; progress;) {
        progress = false;
        size_t index = 0;
        for_each_entry(file, [&](const UploadEntry& entry) {
            if (index == states.size()) {
                states.push_back(State::LEFT);
            }
            if (states[index] == State::LEFT) {
                const Judgement judged = judge_at(entry, index);
                if (judged.verdict != Judgement::Verdict::REFUSE) {
                    states[index] =
                        judged.verdict == Judgement::Verdict::TAKE && judged.changes() ? State::CHANGED : State::TAKEN;
                    take(judged);
                    progress = true;
                }
            }
            ++index;
        });
    }
    bool whole = true;
    size_t index = 0;
    for_each_entry(file, [&](const UploadEntry& entry) {
        const State state = states[index];
        if (state == State::LEFT || (state == State::CHANGED && !judge_at(entry, index).allowed)) {
            report_refusal(entry);
            whole = false;
        }
        ++index;
    });
    return whole;
}

/// True when the file may be taken whole; else each refused entry is named.
bool judged_whole(std::span<const uint8_t> file)
{
    // Most files are taken as things stand, and nothing of them is tried before they are applied.
    bool refused = false;
    std::vector<Found> found;
    for_each_entry(file, [&](const UploadEntry& entry) {
        found.push_back(find_entry(entry));
        refused = refused || judge(entry, found.back()).verdict == Judgement::Verdict::REFUSE;
    });
    if (!refused) {
        return true;
    }
    // A refused entry may lie within a bound that the file raises: the file is tried in memory, between two passes of
    // the main loop, so that none runs with a value of a file that may yet be refused, and put back. Its parameters
    // were found before, as a whole file's search would hold the main loop for many of its passes; only a group that
    // the trial switches on can hold one that was not found then.
    std::optional<WithSemaphore> main_loop;
    if (QX_Scheduler* const scheduler = QX_Scheduler::get_singleton()) {
        main_loop.emplace(scheduler->get_semaphore(), __LINE__);
    }
    Changes trial;
    bool switched = false;
    const auto judge_at = [&](const UploadEntry& entry, size_t index) {
        return switched && found[index].param == nullptr ? judge(entry) : judge(entry, found[index]);
    };
    const bool whole = take_in_turn(file, judge_at, [&](const Judgement& judged) {
        if (judged.verdict == Judgement::Verdict::TAKE && judged.changes()) {
            switched = switched || judged.switches_group_on();
            trial.record(*judged.param, judged.before);
            judged.taken.copy_to(*judged.param);
        }
    });
    trial.put_back_in_memory();
    return whole;
}

/// Turns on, in memory, the groups that the file switches on, so that their members can be found and judged in turn.
/// True when there was one.
bool switch_groups_on(std::span<const uint8_t> file, Changes& changes)
{
    constexpr uint16_t GROUP_START_MS = 100;
    bool switched = false;
    for_each_entry(file, [&](const UploadEntry& entry) {
        const Judgement judged = judge(entry);
        if (judged.verdict == Judgement::Verdict::TAKE && judged.switches_group_on()) {
            changes.record(*judged.param, judged.before);
            judged.taken.copy_to(*judged.param);
            QX_Param::invalidate_count();
            hal.scheduler->delay(GROUP_START_MS);
            switched = true;
        }
    });
    return switched;
}

/// Sets and stores one entry that `take_in_turn` judged. True when it needed no storing or was stored.
bool apply_judged(const Judgement& judged, Changes& changes)
{
    if (judged.verdict != Judgement::Verdict::TAKE) {
        return true;
    }
    if (judged.changes()) {
        changes.record(*judged.param, judged.before);
    }
    judged.taken.copy_to(*judged.param);
    return judged.param->save_sync(judged.changes(), false);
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
    if (!for_each_entry(file, [](const UploadEntry&) {})) {
        return EINVAL;
    }

    // The file is judged whole before any of it is applied, so that a refused value leaves every other as it was. A
    // group that it switches on may create objects with parameters of their own, which only a further look finds: the
    // switches alone are turned on for that, in memory, and turned off again if anything is refused.
    constexpr int MAX_PASSES = 4;
    Changes changes;
    for (int pass = 1;; ++pass) {
        if (!judged_whole(file)) {
            changes.undo();
            return EACCES;
        }
        if (pass == MAX_PASSES || !switch_groups_on(file, changes)) {
            break;
        }
    }

    // Judged again as it is set: the vehicle may have armed since, which holds some values.
    bool all_stored = true;
    const bool taken = take_in_turn(
        file, [](const UploadEntry& entry, size_t) { return judge(entry); },
        [&](const Judgement& judged) { all_stored = apply_judged(judged, changes) && all_stored; });
    if (!taken) {
        changes.undo();
        return EACCES;
    }
    // The file was taken, but a station told of success would take the values for stored.
    return all_stored ? 0 : ENOSPC;
}

} // namespace param_pack
