#pragma once

#include "gcs/ftp_packet.h"
#include "mavlink/enums/mav_ftp_err.h"

#include <array>
#include <optional>
#include <utility>

/// Carries out MAVLink FTP requests on the virtual filesystem. One file is open at a time, and belongs to the session
/// that opened it until that has been silent for three seconds. A session is a station's own: the same session number
/// from another system or component is another session. Requests that use no open file, such as a listing, are served
/// to every station whoever holds the file. "FTP" thread.
class FtpServer {
public:
    /// The station and session that a file is open for.
    struct Holder {
        bool operator==(const Holder&) const = default;

        uint8_t sysid = 0;
        uint8_t compid = 0;
        uint8_t session = 0;
    };

    /// What the server needs of the channels.
    class Link {
    public:
        /// Waits for room in the queue.
        virtual void push_reply(const pending_ftp& reply) = 0;
        /// From now on, times the replies that go out to `holder`, and counts from now.
        virtual void time_replies_to(const Holder& holder) = 0;
        /// Since a reply that served the open file last went out to its holder. Other replies, such as the refusals
        /// of a station that waits for the file or the holder's own, do not keep it open.
        virtual uint32_t ms_since_reply_to_holder() const = 0;
        virtual void request_banner(mavlink_channel_t chan) = 0;

    protected:
        ~Link() = default;
    };

    explicit FtpServer(Link& link) : _link(link) {}

    void serve(const pending_ftp& request);

private:
    enum class Mode : uint8_t { READ, WRITE };

    /// MAV_FTP_ERR_NONE for an Ack. With MAV_FTP_ERR_FAILERRNO, errno has the reason.
    using Result = MAV_FTP_ERR;

    static Holder holder_of(const pending_ftp& request)
    {
        return {.sysid = request.sysid, .compid = request.compid, .session = request.session};
    }

    /// The last reply of one station on one link, for a repeat of its request.
    struct KeptReply {
        bool held = false;
        uint32_t last_use = 0; ///< in requests served, so that the station heard from least lately gives way
        pending_ftp reply;
    };

    /// As many stations as the vehicle routes to.
    static constexpr size_t MAX_STATIONS = 20;

    const pending_ftp* repeated_reply(const pending_ftp& request) const;
    void keep_reply();
    Result admit_and_execute(const pending_ftp& request);
    Result execute(const pending_ftp& request);
    Result execute_on_path(const pending_ftp& request);
    void conclude(Result result);

    Result open_for_reading(const pending_ftp& request, const char* path);
    Result open_file(const pending_ftp& request, const char* path, int flags);
    bool close_file();
    Result seek(Mode mode, uint32_t offset) const;
    Result read_chunk(uint8_t length);
    Result read_file(const pending_ftp& request);
    Result burst_read(const pending_ftp& request);
    Result write_file(const pending_ftp& request);
    Result calculate_crc(const char* path);
    bool is_written_file(const char* path) const;
    Result ftp_list_dir(const char* path, uint32_t first_entry);
    void reply_with_number(uint32_t number);

    /// The station whose idle file another took over, and how the close of it went: errno, or 0 for a close that
    /// succeeded. Its own TerminateSession is told that, as it would have been had it closed the file itself.
    struct TakenOver {
        Holder holder;
        int error = 0;
    };

    Link& _link;
    std::optional<TakenOver> _taken_over;
    pending_ftp _reply; ///< is built here, and then kept for its station in case its request is repeated
    std::array<KeptReply, MAX_STATIONS> _kept{};
    uint32_t _requests_served = 0;
    int _fd = -1;
    Mode _mode = Mode::READ;
    /// The device and inode of a file open for writing, by which a removal under any of its names is known.
    std::optional<std::pair<uint64_t, uint64_t>> _written_file;
    std::optional<Holder> _holder; ///< set exactly while a file is open
};
