#include "gcs/ftp_server.h"

#include "core/bytes/byte_writer.h"
#include "core/filesystem/filesystem.h"
#include "core/math/crc.h"
#include "gcs/ftp_reach.h"
#include "gcs/status_text.h"
#include "mavlink/enums/mav_ftp_opcode.h"
#include "platform/hal/util.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>

namespace {

constexpr uint32_t SESSION_TIMEOUT_MS = 3000;
constexpr unsigned BURST_CHUNKS = 100;
constexpr size_t MAX_DATA_LENGTH = pending_ftp::MAX_DATA_LENGTH;

/// Room for a directory's path and a name in it, and so for any entry of a listing.
using PathBuffer = std::array<char, MAX_DATA_LENGTH + 1 + NAME_MAX + 1>;

MAV_FTP_ERR unless_failed(bool failed)
{
    return failed ? MAV_FTP_ERR_FAILERRNO : MAV_FTP_ERR_NONE;
}

/// Writes an entry as a listing shows it, and returns its length; 0 for an entry that is not listed.
size_t describe_entry(PathBuffer& text, const char* directory, const dirent& entry)
{
    using QX_HAL::Util;
    if (entry.d_type == DT_DIR) {
        return Util::snprintf(text.data(), text.size(), "D%s", entry.d_name);
    }
    if (entry.d_type != DT_REG) {
        return 0;
    }
    Util::snprintf(text.data(), text.size(), "%s/%s", directory, entry.d_name);
    struct stat status {};
    if (QX::FS().stat(text.data(), &status) != 0 || is_storage_file(status)) {
        return 0; // the storage file is not listed, as it cannot be opened
    }
    return Util::snprintf(text.data(), text.size(), "F%s\t%u", entry.d_name, static_cast<unsigned>(status.st_size));
}

/// As `describe_entry`, but an entry too long for any reply, as a name of 240 characters is, becomes the skip entry
/// "S": left out in its place, it would end every page that it starts with nothing packed, and so the listing.
size_t gen_dir_entry(PathBuffer& text, const char* directory, const dirent& entry)
{
    const size_t length = describe_entry(text, directory, entry);
    if (length + 1 <= MAX_DATA_LENGTH) {
        return length;
    }
    return QX_HAL::Util::snprintf(text.data(), text.size(), "S");
}

/// The opcodes that take the open file, or a file to be opened: every other request is served whoever holds the file,
/// and never closes it.
bool uses_open_file(uint8_t opcode)
{
    switch (opcode) {
    case MAV_FTP_OPCODE_TERMINATESESSION:
    case MAV_FTP_OPCODE_RESETSESSION:
    case MAV_FTP_OPCODE_OPENFILERO:
    case MAV_FTP_OPCODE_READFILE:
    case MAV_FTP_OPCODE_CREATEFILE:
    case MAV_FTP_OPCODE_WRITEFILE:
    case MAV_FTP_OPCODE_OPENFILEWO:
    case MAV_FTP_OPCODE_BURSTREADFILE:
        return true;
    default:
        return false;
    }
}

bool opens_file(uint8_t opcode)
{
    return opcode == MAV_FTP_OPCODE_OPENFILERO || opcode == MAV_FTP_OPCODE_CREATEFILE ||
           opcode == MAV_FTP_OPCODE_OPENFILEWO;
}

} // namespace

void FtpServer::serve(const pending_ftp& request)
{
    if (request.opcode == MAV_FTP_OPCODE_ACK || request.opcode == MAV_FTP_OPCODE_NAK) {
        return;
    }
    ++_requests_served;
    if (const pending_ftp* const repeated = repeated_reply(request)) {
        _link.push_reply(*repeated);
        return;
    }
    _reply = {.chan = request.chan,
              .sysid = request.sysid,
              .compid = request.compid,
              .seq_number = static_cast<uint16_t>(request.seq_number + 1),
              .session = request.session,
              .req_opcode = request.opcode};
    const Result result = admit_and_execute(request);
    // A refusal serves no file: it must not keep one held for a station that asks in vain.
    _reply.serves_open_file = _reply.serves_open_file && (result == MAV_FTP_ERR_NONE || result == MAV_FTP_ERR_EOF);
    conclude(result);
    keep_reply();
    _link.push_reply(_reply);
}

// The reply was lost. Doing the work again could give another answer, as a second RemoveFile would. Each station's
// last reply is kept, so that another station's request in between does not lose it.
const pending_ftp* FtpServer::repeated_reply(const pending_ftp& request) const
{
    for (const KeptReply& kept : _kept) {
        const pending_ftp& reply = kept.reply;
        if (kept.held && reply.chan == request.chan && reply.sysid == request.sysid && reply.compid == request.compid) {
            const bool repeat =
                request.session == reply.session && static_cast<uint16_t>(request.seq_number + 1) == reply.seq_number;
            return repeat ? &reply : nullptr;
        }
    }
    return nullptr;
}

void FtpServer::keep_reply()
{
    KeptReply* place = &_kept.front();
    for (KeptReply& kept : _kept) {
        const pending_ftp& reply = kept.reply;
        if (kept.held && reply.chan == _reply.chan && reply.sysid == _reply.sysid && reply.compid == _reply.compid) {
            place = &kept;
            break;
        }
        if (!kept.held || (place->held && kept.last_use < place->last_use)) {
            place = &kept;
        }
    }
    *place = {.held = true, .last_use = _requests_served, .reply = _reply};
}

void FtpServer::conclude(Result result)
{
    if (result == MAV_FTP_ERR_NONE) {
        _reply.opcode = MAV_FTP_OPCODE_ACK;
        return;
    }
    if (result == MAV_FTP_ERR_FAILERRNO && errno == ENOENT) {
        result = MAV_FTP_ERR_FILENOTFOUND;
    } else if (result == MAV_FTP_ERR_FAILERRNO && errno == EEXIST) {
        result = MAV_FTP_ERR_FILEEXISTS;
    }
    _reply.opcode = MAV_FTP_OPCODE_NAK;
    _reply.data = {static_cast<uint8_t>(result)};
    _reply.size = 1;
    if (result == MAV_FTP_ERR_FAILERRNO) {
        _reply.data[_reply.size++] = static_cast<uint8_t>(errno);
    }
}

FtpServer::Result FtpServer::admit_and_execute(const pending_ftp& request)
{
    if (request.size > MAX_DATA_LENGTH) {
        return MAV_FTP_ERR_INVALIDDATASIZE;
    }
    // An upload is judged as it is closed, also when another station's open closes it: an Ack of the station's own
    // close would show an upload that was refused, such as a mission or parameter file, as taken.
    if (_taken_over && _taken_over->holder == holder_of(request) && request.opcode == MAV_FTP_OPCODE_TERMINATESESSION) {
        errno = _taken_over->error;
        _taken_over.reset();
        return errno == 0 ? MAV_FTP_ERR_NONE : MAV_FTP_ERR_FAILERRNO;
    }
    if (_taken_over && _taken_over->holder.sysid == request.sysid && _taken_over->holder.compid == request.compid &&
        (opens_file(request.opcode) || request.opcode == MAV_FTP_OPCODE_RESETSESSION)) {
        _taken_over.reset(); // the station has moved on
    }
    if (!_holder || *_holder == holder_of(request) || !uses_open_file(request.opcode)) {
        return execute(request);
    }
    // ResetSessions closes the open file whichever session it names: a station resets before it opens, with a session
    // of its own, and would otherwise be told that all is reset while the file stays held. Another station's reset
    // leaves the file alone: closing it would break off that station's transfer, and judge an upload not yet whole.
    const bool same_station = _holder->sysid == request.sysid && _holder->compid == request.compid;
    if (request.opcode == MAV_FTP_OPCODE_RESETSESSION && same_station) {
        return execute(request);
    }
    if (request.opcode == MAV_FTP_OPCODE_TERMINATESESSION || request.opcode == MAV_FTP_OPCODE_RESETSESSION) {
        return MAV_FTP_ERR_NONE;
    }
    if (_link.ms_since_reply_to_holder() < SESSION_TIMEOUT_MS) {
        return MAV_FTP_ERR_INVALIDSESSION;
    }
    // Only an open takes an idle file over. A read or write of another session's file would find none after the
    // take-over, so it is told that at once and leaves the holder its file, to resume when it comes back.
    if (!opens_file(request.opcode)) {
        return MAV_FTP_ERR_FILENOTFOUND;
    }
    const Holder taken = *_holder;
    _taken_over = {.holder = taken, .error = close_file() ? 0 : errno};
    return execute(request);
}

FtpServer::Result FtpServer::execute(const pending_ftp& request)
{
    switch (request.opcode) {
    case MAV_FTP_OPCODE_NONE:
        return MAV_FTP_ERR_NONE;
    case MAV_FTP_OPCODE_TERMINATESESSION:
        return unless_failed(!close_file()); // an upload of parameters or of a mission is judged as it is closed
    case MAV_FTP_OPCODE_RESETSESSION:
        close_file();
        return MAV_FTP_ERR_NONE;
    case MAV_FTP_OPCODE_READFILE:
        _reply.serves_open_file = _holder.has_value();
        return read_file(request);
    case MAV_FTP_OPCODE_BURSTREADFILE:
        _reply.serves_open_file = _holder.has_value();
        return burst_read(request);
    case MAV_FTP_OPCODE_WRITEFILE:
        _reply.serves_open_file = _holder.has_value();
        return write_file(request);
    case MAV_FTP_OPCODE_OPENFILERO:
    case MAV_FTP_OPCODE_CREATEFILE:
    case MAV_FTP_OPCODE_OPENFILEWO:
        // Any open, not only one for reading, finds the session's own file idle after 3 s, as another session's open
        // does: a station that restarts without a reset opens again in the session it had.
        if (_holder && _link.ms_since_reply_to_holder() > SESSION_TIMEOUT_MS) {
            close_file();
        }
        return _holder ? MAV_FTP_ERR_FAIL : execute_on_path(request);
    case MAV_FTP_OPCODE_LISTDIRECTORY:
        _reply.offset = request.offset;
        [[fallthrough]];
    case MAV_FTP_OPCODE_REMOVEFILE:
    case MAV_FTP_OPCODE_REMOVEDIRECTORY:
    case MAV_FTP_OPCODE_CREATEDIRECTORY:
    case MAV_FTP_OPCODE_CALCFILECRC:
        return execute_on_path(request);
    default:
        // UnknownCommand rather than Fail, which would tell the station that a request it may send went wrong.
        send_text(MAV_SEVERITY_DEBUG, "Unsupported FTP: %d", request.opcode);
        return MAV_FTP_ERR_UNKNOWNCOMMAND;
    }
}

FtpServer::Result FtpServer::execute_on_path(const pending_ftp& request)
{
    char path[MAX_DATA_LENGTH + 1] = {};
    std::memcpy(path, request.data.data(), MAX_DATA_LENGTH);
    if (request.size == 0 || std::strlen(path) != request.size) {
        return MAV_FTP_ERR_INVALIDDATASIZE;
    }
    if (QX_Filesystem::is_host_path(path) && !ftp_may_reach(path)) {
        return MAV_FTP_ERR_FAILERRNO;
    }

    switch (request.opcode) {
    case MAV_FTP_OPCODE_OPENFILERO:
        return open_for_reading(request, path);
    case MAV_FTP_OPCODE_CREATEFILE:
        return open_file(request, path, O_WRONLY | O_CREAT | O_TRUNC);
    case MAV_FTP_OPCODE_OPENFILEWO:
        return open_file(request, path, O_WRONLY);
    case MAV_FTP_OPCODE_LISTDIRECTORY:
        return ftp_list_dir(path, request.offset);
    case MAV_FTP_OPCODE_REMOVEFILE:
    case MAV_FTP_OPCODE_REMOVEDIRECTORY:
        // Another station's upload would go on into a file that is gone, and its close be answered with an Ack.
        if (_holder && !(*_holder == holder_of(request)) && is_written_file(path)) {
            errno = EBUSY;
            return MAV_FTP_ERR_FAILERRNO;
        }
        return unless_failed(QX::FS().unlink(path) != 0);
    case MAV_FTP_OPCODE_CREATEDIRECTORY:
        return unless_failed(QX::FS().mkdir(path) != 0);
    case MAV_FTP_OPCODE_CALCFILECRC:
        return calculate_crc(path);
    default:
        return MAV_FTP_ERR_FAIL;
    }
}

FtpServer::Result FtpServer::open_for_reading(const pending_ftp& request, const char* path)
{
    struct stat status {};
    if (QX::FS().stat(path, &status) != 0 || open_file(request, path, O_RDONLY) != MAV_FTP_ERR_NONE) {
        return MAV_FTP_ERR_FAILERRNO;
    }
    reply_with_number(static_cast<uint32_t>(status.st_size));

    // A ground station that fetches this file does so in place of the parameter list, which comes with the banner.
    if (std::string_view(path).starts_with("@PARAM/param.pck")) {
        _link.request_banner(request.chan);
    }
    return MAV_FTP_ERR_NONE;
}

FtpServer::Result FtpServer::open_file(const pending_ftp& request, const char* path, int flags)
{
    WITH_SEMAPHORE(ftp_written_file_semaphore());
    _fd = QX::FS().open(path, flags);
    if (_fd < 0) {
        return MAV_FTP_ERR_FAILERRNO;
    }
    _mode = flags == O_RDONLY ? Mode::READ : Mode::WRITE;
    _holder = holder_of(request);
    _written_file.reset();
    if (struct stat status{}; _mode == Mode::WRITE && QX::FS().stat(path, &status) == 0) {
        _written_file = {status.st_dev, status.st_ino};
        // The generated files keep their uploads apart themselves, and have no inode of their own.
        if (QX_Filesystem::is_host_path(path)) {
            set_ftp_written_file(&status);
        }
    }
    _link.time_replies_to(*_holder);
    _reply.serves_open_file = true;
    return MAV_FTP_ERR_NONE;
}

bool FtpServer::close_file()
{
    const bool closed = !_holder || QX::FS().close(_fd) == 0;
    if (_written_file) {
        WITH_SEMAPHORE(ftp_written_file_semaphore());
        set_ftp_written_file(nullptr);
    }
    _holder.reset();
    _written_file.reset();
    _fd = -1;
    return closed;
}

FtpServer::Result FtpServer::seek(Mode mode, uint32_t offset) const
{
    if (!_holder) {
        return MAV_FTP_ERR_FILENOTFOUND;
    }
    if (_mode != mode) {
        return MAV_FTP_ERR_FAIL;
    }
    return unless_failed(QX::FS().lseek(_fd, offset, SEEK_SET) < 0);
}

FtpServer::Result FtpServer::read_chunk(uint8_t length)
{
    _reply.data = {};
    const int32_t count = QX::FS().read(_fd, _reply.data.data(), length);
    if (count <= 0) {
        return count == 0 ? MAV_FTP_ERR_EOF : MAV_FTP_ERR_FAILERRNO;
    }
    _reply.size = static_cast<uint8_t>(count);
    return MAV_FTP_ERR_NONE;
}

FtpServer::Result FtpServer::read_file(const pending_ftp& request)
{
    Result result = seek(Mode::READ, request.offset);
    if (result == MAV_FTP_ERR_NONE) {
        result = read_chunk(request.size);
    }
    if (result == MAV_FTP_ERR_NONE) {
        _reply.offset = request.offset;
    }
    return result;
}

// Pushes every reply but the last, which is the final chunk or the Nak that ends the burst early.
FtpServer::Result FtpServer::burst_read(const pending_ftp& request)
{
    if (const Result result = seek(Mode::READ, request.offset); result != MAV_FTP_ERR_NONE) {
        return result;
    }
    const uint8_t chunk_length = request.size != 0 ? request.size : MAX_DATA_LENGTH;
    uint32_t position = request.offset;
    for (unsigned chunk = 1;; chunk++) {
        if (const Result result = read_chunk(chunk_length); result != MAV_FTP_ERR_NONE) {
            return result;
        }
        _reply.offset = position;
        position += _reply.size;
        if (chunk == BURST_CHUNKS) {
            _reply.burst_complete = true;
            return MAV_FTP_ERR_NONE;
        }
        conclude(MAV_FTP_ERR_NONE);
        _link.push_reply(_reply);

        if (_reply.size < chunk_length) {
            _reply.offset = position; // the Nak that follows tells where the file ends
        }
        _reply.seq_number++;
    }
}

FtpServer::Result FtpServer::write_file(const pending_ftp& request)
{
    if (const Result result = seek(Mode::WRITE, request.offset); result != MAV_FTP_ERR_NONE) {
        return result;
    }
    // A write is cut short when the disk fills up; the next one then tells why.
    for (auto rest = std::span(request.data).first(request.size); !rest.empty();) {
        const int32_t count = QX::FS().write(_fd, rest.data(), rest.size());
        if (count <= 0) {
            return count == 0 ? MAV_FTP_ERR_FAIL : MAV_FTP_ERR_FAILERRNO;
        }
        rest = rest.subspan(count);
    }
    _reply.offset = request.offset;
    return MAV_FTP_ERR_NONE;
}

bool FtpServer::is_written_file(const char* path) const
{
    struct stat status {};
    return _written_file && QX::FS().stat(path, &status) == 0 &&
           std::pair<uint64_t, uint64_t>(status.st_dev, status.st_ino) == *_written_file;
}

// Clients expect the sum to start at 0 and to end without the usual inversion.
FtpServer::Result FtpServer::calculate_crc(const char* path)
{
    const int fd = QX::FS().open(path, O_RDONLY);
    if (fd < 0) {
        return MAV_FTP_ERR_FAILERRNO;
    }
    uint32_t crc = 0;
    uint8_t piece[MAX_DATA_LENGTH];
    int32_t count = 0;
    while ((count = QX::FS().read(fd, piece, sizeof piece)) > 0) {
        crc = crc_crc32(crc, {piece, static_cast<size_t>(count)});
    }
    const int read_error = errno;
    QX::FS().close(fd);
    if (count < 0) {
        errno = read_error;
        return MAV_FTP_ERR_FAILERRNO;
    }
    reply_with_number(crc);
    return MAV_FTP_ERR_NONE;
}

FtpServer::Result FtpServer::ftp_list_dir(const char* path, uint32_t first_entry)
{
    QX_Filesystem::DirHandle* const directory = QX::FS().opendir(path);
    if (directory == nullptr) {
        return MAV_FTP_ERR_FAILERRNO;
    }
    ByteWriter out(_reply.data);
    uint32_t index = 0;
    while (const dirent* const entry = out.ok() ? QX::FS().readdir(directory) : nullptr) {
        PathBuffer text;
        const size_t length = gen_dir_entry(text, path, *entry);
        if (length > 0 && index++ >= first_entry) {
            out.text(text.data(), length + 1);
        }
    }
    QX::FS().closedir(directory);

    _reply.size = static_cast<uint8_t>(out.size());
    return out.size() > 0 ? MAV_FTP_ERR_NONE : MAV_FTP_ERR_EOF;
}

void FtpServer::reply_with_number(uint32_t number)
{
    ByteWriter(_reply.data).u32_le(number);
    _reply.size = sizeof number;
}
