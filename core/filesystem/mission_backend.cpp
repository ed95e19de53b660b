/*
 * Presents the mission, fence and rally lists as files of a ten-byte header followed by fixed-size
 * items. Opening for reading copies the whole list into a slot, and reads are then served from
 * that copy. Writes gather in a slot's buffer, which is checked and stored when the descriptor is
 * closed. The slots are shared by all callers under one semaphore; the main loop's semaphore is
 * taken inside it, and the mission's own inside that, an order that new code must keep.
 */
#include "core/filesystem/mission_backend.h"

#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "control/rally/rally.h"
#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/scheduler/scheduler.h"
#include "gcs/item_lists.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/mission_item_int.h"
#include "platform/hal/system.h"

#include <algorithm>

namespace {

using Item = mavlink_mission_item_int_t;
using Bytes = std::span<const uint8_t>;

constexpr uint16_t MAGIC = 0x763D;
// Five fields of 16 bits, which read_header and write_header move one by one, so the padding of
// Header has no influence.
constexpr uint32_t HEADER_SIZE = 10;
constexpr uint32_t ITEM_SIZE = Item::LENGTH;
constexpr uint16_t OPTION_KEEP_STORED = 1;
// An upload may begin with this count when its length is not known yet; it only skips the
// reservation. is_valid_upload still compares the count with the size, so the real one has to be
// written over it before the close.
constexpr uint16_t UNKNOWN_ITEM_COUNT = 0xFFFF;

constexpr off_t GUESSED_SIZE = 1048576;
constexpr uint32_t ABANDONED_AFTER_MS = 30000;

/// By mission type.
constexpr const char* FILE_NAMES[] = {"mission.dat", "fence.dat", "rally.dat"};

// Also the offset of the item with that index, since the items lie back to back: item 0 begins at
// byte 10.
constexpr uint32_t file_size(uint32_t item_count)
{
    return HEADER_SIZE + ITEM_SIZE * item_count;
}

struct Header {
    uint16_t magic = MAGIC;
    uint16_t kind = 0;
    uint16_t options = 0;
    uint16_t start = 0; ///< the index of an upload's first item
    uint16_t item_count = 0;
};

// Braces evaluate their elements from left to right, so the fields are read in file order. The
// reader is a copy, and the caller's own does not advance.
Header read_header(ByteReader in)
{
    return {in.u16_le(), in.u16_le(), in.u16_le(), in.u16_le(), in.u16_le()};
}

void write_header(ByteWriter out, const Header& header)
{
    for (const uint16_t field : {header.magic, header.kind, header.options, header.start, header.item_count}) {
        out.u16_le(field);
    }
}

// The position in the table is the mission type, so the order of the names matters: "fence.dat" is
// entry 1, the fence type. The whole name must match.
std::optional<MAV_MISSION_TYPE> kind_of(const char* path)
{
    for (size_t kind = 0; kind < std::size(FILE_NAMES); kind++) {
        if (std::strcmp(path, FILE_NAMES[kind]) == 0) {
            return MAV_MISSION_TYPE(kind);
        }
    }
    return std::nullopt;
}

/// Runs `work` between two passes of the main loop, to which the sequencer, home and the rally points belong.
template <typename Work>
auto between_passes(Work work)
{
    // Declared outside the `if` so that the semaphore is held until `work` has returned. Without a
    // scheduler there is no main loop to wait for, and `work` simply runs.
    std::optional<WithSemaphore> main_loop;
    if (QX_Scheduler* const scheduler = QX_Scheduler::get_singleton()) {
        main_loop.emplace(scheduler->get_semaphore(), __LINE__);
    }
    return work();
}

uint16_t count_items(MAV_MISSION_TYPE kind)
{
    switch (kind) {
    case MAV_MISSION_TYPE_MISSION:
        return QX::mission() != nullptr ? QX::mission()->num_commands() : 0;
    case MAV_MISSION_TYPE_FENCE:
        return QX::fence() != nullptr ? QX::fence()->polyfence().num_stored_items() : 0;
    default:
        return QX::rally() != nullptr ? QX::rally()->get_rally_total() : 0;
    }
}

// Does not check that the list's object exists. take_list gets here only for an index below
// count_items, which is 0 when the object is missing.
bool fetch_item(MAV_MISSION_TYPE kind, uint16_t index, Item& item)
{
    switch (kind) {
    case MAV_MISSION_TYPE_MISSION:
        return QX::mission()->get_item(index, item);
    case MAV_MISSION_TYPE_FENCE:
        return MissionItemProtocol_Fence::get_item_as_mission_item(index, item);
    default:
        return MissionItemProtocol_Rally::get_item_as_mission_item(index, item);
    }
}

/// The whole file of the list of `kind` as it is stored now, in `file`; its item count in the header. It ends early
/// where an item cannot be fetched. False when memory runs out. Between two passes of the main loop.
bool take_list(MAV_MISSION_TYPE kind, ExpandingString& file, uint16_t& item_count)
{
    file.reset();
    item_count = count_items(kind);
    std::array<uint8_t, HEADER_SIZE> header{};
    write_header(ByteWriter(header), Header{.kind = uint16_t(kind), .item_count = item_count});
    if (!file.expand(file_size(item_count)) || !file.append(header.data(), HEADER_SIZE)) {
        return false;
    }
    Item item;
    // When a fetch fails the header keeps the full count, so a reader can recognise the short file
    // by its length.
    for (uint16_t index = 0; index < item_count && fetch_item(kind, index, item); index++) {
        const auto bytes = mavlink::encode(item);
        if (!file.append(bytes.data(), ITEM_SIZE)) {
            return false;
        }
    }
    return true;
}

/// Also refuses an item that was never written: its zeros are no command.
bool convert_item(Bytes file, const Header& header, uint16_t index, Mission_Command& command)
{
    mavlink_message_t frame;
    std::ranges::copy(file.subspan(file_size(index), ITEM_SIZE), frame.payload.begin());
    if (QX_Mission::mavlink_int_to_mission_cmd(mavlink::decode<Item>(frame), command) != MAV_MISSION_ACCEPTED) {
        return false;
    }
    const Mission_Command::Jump& jump = command.content.jump;
    // Jump targets are indices into the uploaded list, and 0 is refused: with 5 items, targets 1
    // to 4 pass. The target is compared only for a jump, since other commands use `content`
    // differently.
    return command.id != MAV_CMD_DO_JUMP || (jump.target != 0 && jump.target < header.item_count);
}

bool is_valid_upload(Bytes file, const Header& header)
{
    // The size comes first, because the subtraction after it would wrap for a file shorter than
    // the header. The sum of start and count is formed as int and cannot overflow 16 bits.
    if (file.size() < HEADER_SIZE || header.magic != MAGIC ||
        (file.size() - HEADER_SIZE) / ITEM_SIZE != header.item_count ||
        header.start + header.item_count > QX_Mission::num_commands_max()) {
        return false;
    }
    // A trial conversion of each item before anything is stored, so that one bad item leaves the
    // present mission untouched.
    Mission_Command command;
    for (uint16_t i = 0; i < header.item_count; i++) {
        if (!convert_item(file, header, i, command)) {
            return false;
        }
    }
    return true;
}

bool store_upload(QX_Mission& mission, Bytes file, const Header& header)
{
    WITH_SEMAPHORE(mission.get_semaphore());
    const bool keep_stored = (header.options & OPTION_KEEP_STORED) != 0;
    // With the option and 10 stored commands, a start of 10 appends and 11 is refused. Without it
    // the list begins anew, and only a start of 0 is accepted.
    if (header.start > (keep_stored ? mission.num_commands() : 0)) {
        return false; // it would leave a gap
    }
    // A running mission cannot be cleared. As with an upload item by item, it runs on in the new commands.
    if (!keep_stored && !mission.clear()) {
        mission.truncate(header.item_count);
    }
    Mission_Command command;
    for (uint16_t i = 0; i < header.item_count; i++) {
        // The result can be ignored: is_valid_upload has already converted the same bytes with
        // success.
        convert_item(file, header, i, command);
        mission.write_cmd_to_storage(header.start + i, command);
    }
    mission.extend(header.start + header.item_count);
    return true;
}

bool finish_upload(const ExpandingString& upload)
{
    const Bytes file(reinterpret_cast<const uint8_t*>(upload.get_string()), upload.get_length());
    const Header header = read_header(ByteReader(file));
    QX_Mission* const mission = QX::mission();
    // The check runs before the main loop is held, which keeps the hold down to the storing
    // itself.
    return mission != nullptr && is_valid_upload(file, header) &&
           between_passes([&] { return store_upload(*mission, file, header); });
}

/// Makes room for the items that the header announces in one step, instead of with every write.
bool reserve(ExpandingString& upload, Bytes first_write)
{
    const uint16_t item_count = read_header(ByteReader(first_write)).item_count;
    // The comparison keeps the subtraction from wrapping when the header is written again over a
    // longer upload. The reserved bytes count as length at once, so items that never arrive do not
    // show in the size; convert_item has to catch them.
    return item_count == UNKNOWN_ITEM_COUNT || file_size(item_count) <= upload.get_length() ||
           upload.append(nullptr, file_size(item_count) - upload.get_length());
}

} // namespace

// Call it with the semaphore held, and drop the pointer before releasing it, since another
// thread's open may then reuse the slot.
QX_Filesystem_Mission::Slot* QX_Filesystem_Mission::find(int fd)
{
    if (fd < 0 || size_t(fd) >= _slots.size() || _slots[fd].use == Use::FREE) {
        return fail_null(EBADF);
    }
    return &_slots[fd];
}

int QX_Filesystem_Mission::claim_slot(Use use)
{
    for (size_t fd = 0; fd < _slots.size(); fd++) {
        Slot& slot = _slots[fd];
        // Open, read and write renew the time, lseek does not. Taking over slots idle for more
        // than 30 s keeps transfers that were broken off without a close from using up all four.
        if (slot.use == Use::FREE || QX_HAL::millis() - slot.last_use_ms > ABANDONED_AFTER_MS) {
            slot.use = use;
            slot.upload.reset();
            slot.download.reset();
            return int(fd);
        }
        if (use == Use::UPLOAD && slot.use == Use::UPLOAD) {
            return fail(EBUSY);
        }
    }
    return fail(ENFILE);
}

int QX_Filesystem_Mission::open(const char* path, int flags)
{
    const std::optional<MAV_MISSION_TYPE> kind = kind_of(path);
    if (!kind) {
        return fail(ENOENT);
    }
    WITH_SEMAPHORE(_semaphore);
    // O_RDWR counts as write access, so a descriptor serves either reads or writes, and an upload
    // starts empty whatever the other flags say.
    const int fd = claim_slot(wants_write_access(flags) ? Use::UPLOAD : Use::DOWNLOAD);
    if (fd >= 0) {
        Slot& slot = _slots[fd];
        slot.kind = *kind;
        slot.item_count = count_items(*kind);
        slot.position = 0;
        slot.last_use_ms = QX_HAL::millis();
        // The written behaviour fetches each item as it is read: a list changed meanwhile, by another station, a
        // script or a file, would give the reader items of two lists, a plan that the vehicle never held. A download
        // is taken whole as it opens, and gives the list that it counted.
        if (slot.use == Use::DOWNLOAD &&
            !between_passes([&] { return take_list(*kind, slot.download, slot.item_count); })) {
            // Gives the slot back at once; otherwise it would stay taken until it counted as
            // abandoned.
            slot.download.reset();
            slot.use = Use::FREE;
            return fail(ENOMEM);
        }
    }
    return fd;
}

int QX_Filesystem_Mission::close(int fd)
{
    WITH_SEMAPHORE(_semaphore);
    Slot* const slot = find(fd);
    if (slot == nullptr) {
        return -1;
    }
    // An uploaded fence or rally file is never applied, and its close fails with EINVAL. The slot
    // is freed below in either case, so another attempt starts with a new open.
    const bool accepted =
        slot->use == Use::DOWNLOAD || (slot->kind == MAV_MISSION_TYPE_MISSION && finish_upload(slot->upload));
    slot->upload.reset();
    slot->download.reset();
    slot->use = Use::FREE;
    return accepted ? 0 : fail(EINVAL);
}

int32_t QX_Filesystem_Mission::read(int fd, void* buffer, uint32_t count)
{
    WITH_SEMAPHORE(_semaphore);
    Slot* const slot = find(fd);
    if (slot == nullptr || slot->use != Use::DOWNLOAD) {
        return fail(EBADF);
    }
    slot->last_use_ms = QX_HAL::millis();

    const uint32_t length = slot->download.get_length();
    // A seek may have left the position past the end, where the subtraction would wrap. With 100
    // bytes and position 90, a request for 40 gives 10.
    const uint32_t given = slot->position < length ? std::min(count, length - slot->position) : 0;
    std::copy_n(slot->download.get_string() + slot->position, given, static_cast<char*>(buffer));
    slot->position += given;
    return int32_t(given);
}

int32_t QX_Filesystem_Mission::write(int fd, const void* buffer, uint32_t count)
{
    WITH_SEMAPHORE(_semaphore);
    Slot* const slot = find(fd);
    if (slot == nullptr || slot->use != Use::UPLOAD) {
        return fail(EBADF);
    }
    slot->last_use_ms = QX_HAL::millis();
    // Summed in 64 bits, because a seek can bring the position close to UINT32_MAX and a 32-bit
    // sum would wrap below the limit.
    if (uint64_t{slot->position} + count > file_size(UINT16_MAX)) {
        return fail(EFBIG);
    }

    // Only a write at position 0 that brings all ten bytes can be read as a header. After a
    // shorter one, the buffer grows with the writes.
    const bool holds_header = slot->position == 0 && count >= HEADER_SIZE;
    if ((holds_header && !reserve(slot->upload, {static_cast<const uint8_t*>(buffer), count})) ||
        !slot->upload.write_at(slot->position, buffer, count)) {
        return fail(ENOSPC);
    }
    slot->position += count;
    return int32_t(count);
}

off_t QX_Filesystem_Mission::lseek(int fd, off_t offset, int whence)
{
    WITH_SEMAPHORE(_semaphore);
    Slot* const slot = find(fd);
    return slot != nullptr ? seek_generated_file(slot->position, offset, whence) : -1;
}

int QX_Filesystem_Mission::stat(const char* path, struct stat* result)
{
    return kind_of(path) ? describe_generated_file(*result, GUESSED_SIZE) : fail(ENOENT);
}
