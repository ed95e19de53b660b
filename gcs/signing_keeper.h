#pragma once

#include "gcs/channel.h"
#include "mavlink/signing.h"
#include "platform/hal/semaphore.h"

class GCS_MAVLINK;

/// Keeps the secret key that all channels share, and sees to it that their timestamps never repeat across a restart.
/// Main thread, unless noted. Its semaphore is taken before a channel's send lock.
///
/// The channels sign by one clock, which counts on from the latest time known: the stored timestamp at start, the
/// station's when it gives a key, a signer's, or UTC. What is stored is that clock, soon after start and then every
/// save period, and after a restart the channels sign from a save period and a margin beyond it. No further, and the
/// clock itself starts from the stored time, which has passed, so that a station with a true clock is never more than
/// that lead behind the vehicle, however often it restarts.
class SigningKeeper {
public:
    SigningKeeper();

    /// Makes a channel sign with the stored key, or stop signing if the stored record says so.
    void load_signing_key(mavlink_channel_t chan);
    /// Stores the key of a SETUP_SIGNING from the ground station and puts it to use on every channel.
    void handle_setup_signing(const GCS_MAVLINK& link, const mavlink_message_t& message);

    /// Without `force`, only once the clock has moved on by a save period since the last save, or by as much as it
    /// had moved before that, whichever is less: the first saves of a run come soon after its start.
    void save_signing_timestamp(bool force);
    /// Moves the timestamps on to a UTC time, in microseconds since 1970. Any thread.
    void update_signing_timestamp(uint64_t utc_us);

private:
    HAL_Semaphore _semaphore;        ///< guards the stored record and the members below, the records and clock aside
    uint64_t _saved_timestamp = 0;   ///< as last read or written
    uint64_t _started_timestamp = 0; ///< where the clock began in this run, or with the present key
    bool _clock_started = false;
    bool _loading_given_key = false; ///< while the key of a SETUP_SIGNING is put to use, from its own timestamp
    mavlink::SigningClock _clock;
    std::array<mavlink::Signing, MAVLINK_COMM_NUM_BUFFERS> _records{};
    mavlink::SigningStreams _signing_streams;
};
