#pragma once

#include "gcs/ftp_server.h"
#include "platform/hal/ring_buffer.h"

#include <atomic>
#include <optional>

class GCS_MAVLINK;

/// Carries MAVLink FTP between the channels and the "FTP" thread, which does all of the file work so that a slow card
/// never holds up the main loop. The public operations are for the main thread.
class FtpService final : private FtpServer::Link {
public:
    /// Queues a request, or drops it when too many are waiting: the client will repeat it.
    void handle_file_transfer_protocol(const GCS_MAVLINK& link, const mavlink_message_t& message);
    /// Sends this channel's replies from the head of the queue.
    void send_ftp_replies(GCS_MAVLINK& link);
    /// True while replies are flowing, on any channel.
    bool is_busy() const;

private:
    bool ftp_init();
    void worker();

    void push_reply(const pending_ftp& reply) override;
    void time_replies_to(const FtpServer::Holder& holder) override;
    uint32_t ms_since_reply_to_holder() const override;
    uint32_t ms_since_last_reply() const;
    void drop_replies_held_up_by(mavlink_channel_t chan);
    void request_banner(mavlink_channel_t chan) override { _banner_mask |= channel_bit(chan); }

    ObjectBuffer<pending_ftp> _requests{5};
    ObjectBuffer<pending_ftp> _replies{30};
    FtpServer _server{*this};
    bool _thread_started = false;
    std::atomic<uint32_t> _last_send_ms{0};
    std::atomic<uint32_t> _holder_key{0}; ///< of the station and session whose replies are timed
    std::atomic<uint32_t> _holder_reply_ms{0};
    std::atomic<uint8_t> _banner_mask{0}; ///< the channels that owe their banner

    /// A channel that could not send the reply at the head of the queue, and since when it has sent none. Main thread.
    struct Stall {
        mavlink_channel_t chan;
        uint32_t since_ms;
    };
    std::optional<Stall> _stall;
};
