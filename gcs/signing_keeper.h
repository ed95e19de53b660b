#pragma once

#include "gcs/channel.h"
#include "mavlink/signing.h"
#include "platform/hal/semaphore.h"

class GCS_MAVLINK;

/// Keeps the secret key that all channels share, and sees to it that their timestamps never repeat across a restart.
/// Main thread, unless noted. Its semaphore is taken before a channel's send lock.
class SigningKeeper {
public:
    /// Makes a channel sign with the stored key, or stop signing if the stored record says so.
    void load_signing_key(mavlink_channel_t chan);
    /// Stores the key of a SETUP_SIGNING from the ground station and puts it to use on every channel.
    void handle_setup_signing(const GCS_MAVLINK& link, const mavlink_message_t& message);

    /// Without `force`, at most every 30 seconds.
    void save_signing_timestamp(bool force);
    /// Moves the timestamps on to a UTC time, in microseconds since 1970. Any thread.
    void update_signing_timestamp(uint64_t utc_us);

private:
    HAL_Semaphore _semaphore; ///< guards the stored record and the time of its last save
    uint32_t _last_signing_save_ms = 0;
    std::array<mavlink::Signing, MAVLINK_COMM_NUM_BUFFERS> _records{};
    mavlink::SigningStreams _signing_streams;
};
