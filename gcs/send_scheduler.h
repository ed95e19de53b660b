#pragma once

#include "gcs/streams.h"
#include "mavlink/enums/mav_result.h"
#include "mavlink/message.h"

#include <atomic>

class GCS_MAVLINK;

/// A set of message kinds. Each operation on one kind is atomic.
class KindSet {
public:
    void add(qx_message kind) { _words[kind / 32] |= bit(kind); }
    void remove(qx_message kind) { _words[kind / 32] &= ~bit(kind); }
    bool contains(qx_message kind) const { return (_words[kind / 32] & bit(kind)) != 0; }
    /// MSG_LAST when the set is empty.
    qx_message lowest() const;
    bool empty() const { return lowest() == MSG_LAST; }
    void assign(const KindSet& other);

private:
    static uint32_t bit(qx_message kind) { return 1U << (kind % 32); }

    std::array<std::atomic<uint32_t>, (MSG_LAST + 31) / 32> _words{};
};

/// Decides which messages one channel sends, and when. In order of precedence these are the heartbeat and the parameter
/// transfer, each on a timer of its own; the kinds that were asked for once; and the streams, whose kinds share buckets
/// by interval. A kind that finds no room stays due, and nothing behind it overtakes it. Main thread, unless noted.
class SendScheduler {
public:
    SendScheduler(GCS_MAVLINK& link, GCS_MAVLINK_Parameters& rates) : _link(link), _rates(rates) {}

    /// One pass: sends until nothing is due, the port is full or the time is up.
    void send_due();

    /// Any thread.
    void push(qx_message kind);

    /// Whether there was a stream to send at the last heartbeat. Any thread.
    bool chan_is_streaming() const { return _streaming; }

    /// 0 stops the kind. When all buckets are taken, it runs at the nearest interval that is in use.
    bool set_qx_message_interval(qx_message kind, uint16_t interval_ms);
    /// 0 for a kind that is not scheduled.
    uint16_t interval_ms(qx_message kind) const;

    /// SET_MESSAGE_INTERVAL and REQUEST_DATA_STREAM.
    MAV_RESULT set_message_interval(uint32_t mavlink_id, int32_t interval_us);
    void handle_request_data_stream(const mavlink_message_t& message);

private:
    struct Timer {
        uint32_t time_left_ms(uint32_t now_ms, uint32_t period_ms) const;
        void restart(uint32_t now_ms, uint32_t period_ms);

        uint16_t interval_ms = 0; ///< 0 while unused
        uint32_t last_sent_ms = 0;
    };
    struct DeferredMessage : Timer {
        qx_message kind = MSG_LAST;
    };
    struct deferred_message_bucket_t : Timer {
        KindSet kinds; ///< empty exactly while the interval is 0
    };
    using Bucket = deferred_message_bucket_t;

    bool send_next(uint32_t now_ms);
    bool send_from_bucket(uint32_t now_ms);
    bool do_try_send_message(qx_message kind);
    bool telemetry_delayed() const;
    uint32_t get_reschedule_interval_ms(const Bucket& bucket) const;
    void find_next_bucket_to_send(uint32_t now_ms);

    void remove_from_bucket(qx_message kind);
    void add_to_bucket(qx_message kind, uint16_t interval_ms);

    void initialise_message_intervals_from_streamrates();
    void initialise_message_intervals_for_stream(StreamId stream);
    void set_stream_rate(StreamId stream, int16_t rate_hz);
    uint16_t stream_interval_ms(StreamId stream) const;
    bool get_default_interval_ms(qx_message kind, uint16_t& interval_ms) const;

    GCS_MAVLINK& _link;
    GCS_MAVLINK_Parameters& _rates;
    bool _initialised = false;
    std::atomic<bool> _streaming{false};

    std::array<DeferredMessage, 2> _deferred{{{{}, MSG_HEARTBEAT}, {{}, MSG_NEXT_PARAM_VALUE}}};
    KindSet _pushed;
    std::array<Bucket, 10> _buckets{};
    Bucket* _sending_bucket = nullptr; ///< whose turn is running or comes next
    KindSet _still_to_send;
    bool _turn_begun = false;
};
