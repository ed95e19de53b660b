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
constexpr uint32_t HEADER_SIZE = 10;
constexpr uint32_t ITEM_SIZE = Item::LENGTH;
constexpr uint16_t OPTION_KEEP_STORED = 1;
constexpr uint16_t UNKNOWN_ITEM_COUNT = 0xFFFF;

constexpr off_t GUESSED_SIZE = 1048576;
constexpr uint32_t ABANDONED_AFTER_MS = 30000;

/// By mission type.
constexpr const char* FILE_NAMES[] = {"mission.dat", "fence.dat", "rally.dat"};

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

/// The rest of the header or item in which `position` lies, made in `space`. Empty at the end of the file.
Bytes piece_at(uint32_t position, const Header& header, std::array<uint8_t, ITEM_SIZE>& space)
{
    if (position < HEADER_SIZE) {
        write_header(ByteWriter(space), header);
        return Bytes(space).first(HEADER_SIZE).subspan(position);
    }
    const uint32_t index = (position - HEADER_SIZE) / ITEM_SIZE;
    Item item;
    if (index >= header.item_count ||
        !between_passes([&] { return fetch_item(MAV_MISSION_TYPE(header.kind), uint16_t(index), item); })) {
        return {};
    }
    space = mavlink::encode(item);
    return Bytes(space).subspan(position - file_size(index));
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
    return command.id != MAV_CMD_DO_JUMP || (jump.target != 0 && jump.target < header.item_count);
}

bool is_valid_upload(Bytes file, const Header& header)
{
    if (file.size() < HEADER_SIZE || header.magic != MAGIC ||
        (file.size() - HEADER_SIZE) / ITEM_SIZE != header.item_count ||
        header.start + header.item_count > QX_Mission::num_commands_max()) {
        return false;
    }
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
    if (header.start > (keep_stored ? mission.num_commands() : 0)) {
        return false; // it would leave a gap
    }
    // A running mission cannot be cleared. As with an upload item by item, it runs on in the new commands.
    if (!keep_stored && !mission.clear()) {
        mission.truncate(header.item_count);
    }
    Mission_Command command;
    for (uint16_t i = 0; i < header.item_count; i++) {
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
    return mission != nullptr && is_valid_upload(file, header) &&
           between_passes([&] { return store_upload(*mission, file, header); });
}

/// Makes room for the items that the header announces in one step, instead of with every write.
bool reserve(ExpandingString& upload, Bytes first_write)
{
    const uint16_t item_count = read_header(ByteReader(first_write)).item_count;
    return item_count == UNKNOWN_ITEM_COUNT || file_size(item_count) <= upload.get_length() ||
           upload.append(nullptr, file_size(item_count) - upload.get_length());
}

} // namespace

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
        if (slot.use == Use::FREE || QX_HAL::millis() - slot.last_use_ms > ABANDONED_AFTER_MS) {
            slot.use = use;
            slot.upload.reset();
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
    const int fd = claim_slot(wants_write_access(flags) ? Use::UPLOAD : Use::DOWNLOAD);
    if (fd >= 0) {
        Slot& slot = _slots[fd];
        slot.kind = *kind;
        slot.item_count = count_items(*kind);
        slot.position = 0;
        slot.last_use_ms = QX_HAL::millis();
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
    const bool accepted =
        slot->use == Use::DOWNLOAD || (slot->kind == MAV_MISSION_TYPE_MISSION && finish_upload(slot->upload));
    slot->upload.reset();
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

    const Header header{.kind = slot->kind, .item_count = slot->item_count};
    std::array<uint8_t, ITEM_SIZE> space{};
    ByteWriter out(static_cast<uint8_t*>(buffer), count);
    while (out.remaining() > 0) {
        const Bytes piece = piece_at(slot->position + uint32_t(out.size()), header, space);
        if (piece.empty()) {
            break;
        }
        out.bytes(piece.first(std::min(piece.size(), out.remaining())));
    }
    slot->position += uint32_t(out.size());
    return int32_t(out.size());
}

int32_t QX_Filesystem_Mission::write(int fd, const void* buffer, uint32_t count)
{
    WITH_SEMAPHORE(_semaphore);
    Slot* const slot = find(fd);
    if (slot == nullptr || slot->use != Use::UPLOAD) {
        return fail(EBADF);
    }
    slot->last_use_ms = QX_HAL::millis();
    if (uint64_t{slot->position} + count > file_size(UINT16_MAX)) {
        return fail(EFBIG);
    }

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
