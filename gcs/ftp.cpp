#include "gcs/ftp.h"

#include "core/board_config/board_config.h"
#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "gcs/gcs_mavlink.h"
#include "gcs/status_text.h"
#include "mavlink/messages/file_transfer_protocol.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"

namespace {

constexpr uint32_t STACK_SIZE = 2560;
constexpr uint16_t POLL_MS = 2;
constexpr uint32_t BUSY_MS = 500;
constexpr unsigned MAX_REPLIES_PER_PASS = 20;
/// As long as the replies at the head of the queue wait for a channel that takes nothing before they are given up: the
/// station asks again if it still listens.
constexpr uint32_t MAX_REPLY_WAIT_MS = 2000;

pending_ftp decode_request(mavlink_channel_t chan, const mavlink_message_t& message)
{
    const auto payload = mavlink::decode<mavlink_file_transfer_protocol_t>(message).payload;
    ByteReader in(payload);
    pending_ftp request{.chan = chan,
                        .sysid = message.sysid,
                        .compid = message.compid,
                        .seq_number = in.u16_le(),
                        .session = in.u8(),
                        .opcode = in.u8(),
                        .size = in.u8(),
                        .req_opcode = in.u8(),
                        .burst_complete = in.u8() != 0,
                        .offset = in.skip(1).u32_le()};
    in.copy_to(request.data);
    return request;
}

mavlink_file_transfer_protocol_t encode_reply(const pending_ftp& reply)
{
    mavlink_file_transfer_protocol_t message{.target_system = reply.sysid, .target_component = reply.compid};
    ByteWriter out(message.payload);
    out.u16_le(reply.seq_number);
    out.u8(reply.session);
    out.u8(reply.opcode);
    out.u8(reply.size);
    out.u8(reply.req_opcode);
    out.u8(reply.burst_complete);
    out.fill(0, 1);
    out.u32_le(reply.offset);
    out.bytes(reply.data);
    return message;
}

/// The station and session of a reply, as one number that the main thread and the "FTP" thread can share.
uint32_t key_of(uint8_t sysid, uint8_t compid, uint8_t session)
{
    return uint32_t{sysid} << 16 | uint32_t{compid} << 8 | session;
}

bool has_room_for_replies(mavlink_channel_t chan, uint32_t replies)
{
    return comm_get_txspace(chan) >= replies * (mavlink_file_transfer_protocol_t::LENGTH + packet_overhead_chan(chan));
}

/// After its first reply a pass leaves room for one more, so that a download does not crowd out everything else.
bool has_room_to_spare(mavlink_channel_t chan)
{
    return has_room_for_replies(chan, 2);
}

} // namespace

void FtpService::handle_file_transfer_protocol(const GCS_MAVLINK& link, const mavlink_message_t& message)
{
    if (ftp_init()) {
        _requests.push(decode_request(link.get_chan(), message));
    }
}

bool FtpService::ftp_init()
{
    const bool allowed = QX_BoardConfig::ftp_allowed();
    if (allowed && !_thread_started) {
        _thread_started = hal.scheduler->thread_create(QX_HAL::MemberProc::bind<&FtpService::worker>(this), "FTP",
                                                       STACK_SIZE, QX_HAL::Scheduler::PRIORITY_IO, 0);
    }
    if (!allowed || !_thread_started) {
        send_text(MAV_SEVERITY_WARNING, "failed to initialize MAVFTP");
        return false;
    }
    return true;
}

void FtpService::send_ftp_replies(GCS_MAVLINK& link)
{
    const mavlink_channel_t chan = link.get_chan();
    if ((_banner_mask & channel_bit(chan)) != 0) {
        _banner_mask &= static_cast<uint8_t>(~channel_bit(chan));
        link.send_banner();
    }
    if (_replies.is_empty()) {
        return;
    }
    drop_replies_held_up_by(chan);
    pending_ftp reply;
    for (unsigned sent = 0; sent < MAX_REPLIES_PER_PASS && _replies.peek(reply) && reply.chan == chan; sent++) {
        if (sent > 0 && !has_room_to_spare(chan)) {
            return;
        }
        if (!link.send(encode_reply(reply))) {
            if (!_stall || _stall->chan != chan) {
                _stall = Stall{.chan = chan, .since_ms = QX_HAL::millis()};
            }
            return;
        }
        if (_stall && _stall->chan == chan) {
            _stall.reset();
        }
        const uint32_t now_ms = QX_HAL::millis();
        _last_send_ms = now_ms;
        if (reply.serves_open_file && key_of(reply.sysid, reply.compid, reply.session) == _holder_key) {
            _holder_reply_ms = now_ms;
        }
        _replies.pop();
    }
}

// One queue serves every channel, in order. A channel that takes nothing, as a station's TCP connection that is no
// longer read, would otherwise keep the replies to every other station, and the "FTP" thread that waits for room to
// push them, waiting for good.
void FtpService::drop_replies_held_up_by(mavlink_channel_t chan)
{
    if (!_stall || _stall->chan == chan) {
        return;
    }
    if (has_room_for_replies(_stall->chan, 1)) {
        _stall.reset(); // it takes again, and sends its own replies
        return;
    }
    if (QX_HAL::millis() - _stall->since_ms <= MAX_REPLY_WAIT_MS) {
        return;
    }
    pending_ftp reply;
    for (unsigned dropped = 0; dropped < MAX_REPLIES_PER_PASS && _replies.peek(reply) && reply.chan == _stall->chan;
         dropped++) {
        _replies.pop();
    }
}

bool FtpService::is_busy() const
{
    return _thread_started && ms_since_last_reply() < BUSY_MS;
}

void FtpService::worker()
{
    for (pending_ftp request;;) {
        if (_requests.pop(request)) {
            _server.serve(request);
        } else {
            hal.scheduler->delay(POLL_MS);
        }
    }
}

void FtpService::push_reply(const pending_ftp& reply)
{
    while (!_replies.push(reply)) {
        hal.scheduler->delay(POLL_MS);
    }
}

void FtpService::time_replies_to(const FtpServer::Holder& holder)
{
    _holder_reply_ms = QX_HAL::millis();
    _holder_key = key_of(holder.sysid, holder.compid, holder.session);
}

uint32_t FtpService::ms_since_reply_to_holder() const
{
    const uint32_t last_reply_ms = _holder_reply_ms; // before the clock, which it must not be ahead of
    return QX_HAL::millis() - last_reply_ms;
}

uint32_t FtpService::ms_since_last_reply() const
{
    const uint32_t last_send_ms = _last_send_ms; // before the clock, which it must not be ahead of
    return QX_HAL::millis() - last_send_ms;
}
