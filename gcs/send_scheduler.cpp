#include "gcs/send_scheduler.h"

#include "core/internal_error/internal_error.h"
#include "core/math/scalar.h"
#include "core/scheduler/scheduler.h"
#include "gcs/services.h"
#include "mavlink/enums/mav_data_stream.h"
#include "mavlink/messages/request_data_stream.h"
#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"

#include <algorithm>
#include <bit>

namespace {

constexpr uint32_t MAX_PASS_MS = 5;
constexpr uint16_t MAX_INTERVAL_MS = 60000;
constexpr uint16_t HEARTBEAT_INTERVAL_MS = 1000;
constexpr uint16_t IDLE_PARAM_INTERVAL_MS = 100;
constexpr uint16_t MAX_PARAM_INTERVAL_MS = 1000;

/// Each running transfer slows the streams by this factor, to leave it the link.
constexpr uint32_t TRANSFER_SLOWDOWN = 4;

constexpr struct {
    MAV_DATA_STREAM requested;
    StreamId stream;
} REQUESTABLE_STREAMS[] = {
    {MAV_DATA_STREAM_RAW_SENSORS, STREAM_RAW_SENSORS}, {MAV_DATA_STREAM_EXTENDED_STATUS, STREAM_EXTENDED_STATUS},
    {MAV_DATA_STREAM_RC_CHANNELS, STREAM_RC_CHANNELS}, {MAV_DATA_STREAM_RAW_CONTROLLER, STREAM_RAW_CONTROLLER},
    {MAV_DATA_STREAM_POSITION, STREAM_POSITION},       {MAV_DATA_STREAM_EXTRA1, STREAM_EXTRA1},
    {MAV_DATA_STREAM_EXTRA2, STREAM_EXTRA2},           {MAV_DATA_STREAM_EXTRA3, STREAM_EXTRA3},
};

bool check_range(qx_message kind)
{
    if (kind >= MSG_LAST) {
        QX_INTERNAL_ERROR(bitmask_range);
        return false;
    }
    return true;
}

/// The delay callback interrupts start-up and calibrations, during which most sources of telemetry must not be asked.
bool allowed_in_delay_callback(qx_message kind)
{
    return kind == MSG_HEARTBEAT || kind == MSG_NEXT_PARAM_VALUE || kind == MSG_AUTOPILOT_VERSION;
}

/// No message runs faster than 80 % of the loop rate.
uint16_t limit_to_loop_rate(uint16_t interval_ms)
{
    constexpr uint16_t LOOP_US_PER_INTERVAL_MS = 800;
    const QX_Scheduler* const tasks = QX_Scheduler::get_singleton();
    if (interval_ms == 0 || tasks == nullptr) {
        return interval_ms;
    }
    return std::max<uint16_t>(interval_ms, tasks->get_loop_period_us() / LOOP_US_PER_INTERVAL_MS);
}

} // namespace

qx_message KindSet::lowest() const
{
    for (size_t i = 0; i < _words.size(); i++) {
        if (const uint32_t word = _words[i]; word != 0) {
            return static_cast<qx_message>(i * 32 + std::countr_zero(word));
        }
    }
    return MSG_LAST;
}

void KindSet::assign(const KindSet& other)
{
    for (size_t i = 0; i < _words.size(); i++) {
        _words[i] = other._words[i].load();
    }
}

uint32_t SendScheduler::Timer::time_left_ms(uint32_t now_ms, uint32_t period_ms) const
{
    return period_ms - std::min(now_ms - last_sent_ms, period_ms);
}

// Keeps the rate exact in spite of late passes, but does not make up for more than one missed turn.
void SendScheduler::Timer::restart(uint32_t now_ms, uint32_t period_ms)
{
    last_sent_ms += period_ms;
    if (now_ms - last_sent_ms > period_ms) {
        last_sent_ms = now_ms;
    }
}

void SendScheduler::push(qx_message kind)
{
    if (check_range(kind)) {
        _pushed.add(kind);
    }
}

void SendScheduler::send_due()
{
    initialise_message_intervals_from_streamrates();

    const uint32_t start_ms = QX_HAL::millis();
    while (QX_HAL::millis() - start_ms < MAX_PASS_MS && !gcs().out_of_time() && send_next(start_ms)) {
    }
}

// False when nothing is due, or what is due could not be sent.
bool SendScheduler::send_next(uint32_t now_ms)
{
    for (DeferredMessage& deferred : _deferred) {
        if (deferred.interval_ms != 0 && deferred.time_left_ms(now_ms, deferred.interval_ms) == 0) {
            if (!do_try_send_message(deferred.kind)) {
                return false;
            }
            deferred.restart(now_ms, deferred.interval_ms);
            return true;
        }
    }
    if (const qx_message kind = _pushed.lowest(); kind != MSG_LAST) {
        if (!do_try_send_message(kind)) {
            return false;
        }
        _pushed.remove(kind);
        return true;
    }
    return send_from_bucket(now_ms);
}

bool SendScheduler::send_from_bucket(uint32_t now_ms)
{
    if (_sending_bucket == nullptr) {
        return false;
    }
    const uint32_t period_ms = get_reschedule_interval_ms(*_sending_bucket);
    const qx_message kind = _still_to_send.lowest();
    if (_sending_bucket->time_left_ms(now_ms, period_ms) > 0 || !do_try_send_message(kind)) {
        return false;
    }
    _turn_begun = true;
    _still_to_send.remove(kind);
    if (_still_to_send.empty()) {
        _sending_bucket->restart(now_ms, period_ms);
        find_next_bucket_to_send(now_ms);
    }
    return true;
}

bool SendScheduler::do_try_send_message(qx_message kind)
{
    if (kind == MSG_HEARTBEAT) {
        gcs().services().signing.save_signing_timestamp(false);
        _streaming = _sending_bucket != nullptr;
    }
    if ((hal.scheduler->in_delay_callback() && !allowed_in_delay_callback(kind)) || telemetry_delayed()) {
        return false;
    }
    return _link.try_send_message(kind);
}

// Some radios cannot join their network while data is pouring in.
bool SendScheduler::telemetry_delayed() const
{
    const bool on_usb = _link.get_chan() == MAVLINK_COMM_0 && hal.gpio->usb_connected();
    return !on_usb && QX_HAL::millis64() / 1024 <= _link.telem_delay();
}

uint32_t SendScheduler::get_reschedule_interval_ms(const Bucket& bucket) const
{
    uint32_t interval_ms = bucket.interval_ms + _link.get_stream_slowdown_ms();
    if (_link.parts().parameters.is_listing()) {
        interval_ms *= TRANSFER_SLOWDOWN;
    }
    if (gcs().services().item_transfers.receiving_over(_link)) {
        interval_ms *= TRANSFER_SLOWDOWN;
    }
    if (gcs().services().ftp.is_busy()) {
        interval_ms *= TRANSFER_SLOWDOWN;
    }
    return std::min<uint32_t>(interval_ms, MAX_INTERVAL_MS);
}

void SendScheduler::find_next_bucket_to_send(uint32_t now_ms)
{
    _sending_bucket = nullptr;
    _turn_begun = false;
    uint32_t least_ms = UINT32_MAX;
    for (Bucket& bucket : _buckets) {
        if (bucket.interval_ms == 0) {
            continue;
        }
        const uint32_t left_ms = bucket.time_left_ms(now_ms, get_reschedule_interval_ms(bucket));
        if (left_ms < least_ms) {
            least_ms = left_ms;
            _sending_bucket = &bucket;
        }
    }
    if (_sending_bucket != nullptr) {
        _still_to_send.assign(_sending_bucket->kinds);
    }
}

uint16_t SendScheduler::interval_ms(qx_message kind) const
{
    for (const DeferredMessage& deferred : _deferred) {
        if (deferred.kind == kind) {
            return deferred.interval_ms;
        }
    }
    for (const Bucket& bucket : _buckets) {
        if (bucket.kinds.contains(kind)) {
            return bucket.interval_ms;
        }
    }
    return 0;
}

bool SendScheduler::set_qx_message_interval(qx_message kind, uint16_t interval)
{
    if (!check_range(kind)) {
        return false;
    }
    if (kind == MSG_NEXT_PARAM_VALUE) { // every parameter reply depends on it
        interval = interval == 0 ? IDLE_PARAM_INTERVAL_MS : std::min(interval, MAX_PARAM_INTERVAL_MS);
    }
    interval = limit_to_loop_rate(interval);

    for (DeferredMessage& deferred : _deferred) {
        if (deferred.kind == kind) {
            deferred.interval_ms = interval;
            deferred.last_sent_ms = QX_HAL::millis();
            return true;
        }
    }
    if (interval == interval_ms(kind)) {
        return true;
    }
    remove_from_bucket(kind);
    if (interval != 0) {
        add_to_bucket(kind, interval);
    }
    // Choosing afresh keeps a new, fast bucket from waiting for the turn of a slow one.
    if (!_turn_begun || _still_to_send.empty()) {
        find_next_bucket_to_send(QX_HAL::millis());
    }
    return true;
}

void SendScheduler::remove_from_bucket(qx_message kind)
{
    _still_to_send.remove(kind);
    for (Bucket& bucket : _buckets) {
        bucket.kinds.remove(kind);
        if (bucket.kinds.empty()) {
            bucket.interval_ms = 0;
        }
    }
}

void SendScheduler::add_to_bucket(qx_message kind, uint16_t interval)
{
    const auto distance = [interval](const Bucket& bucket) {
        return bucket.interval_ms == 0 ? INT32_MAX : std::abs(bucket.interval_ms - interval);
    };
    auto chosen = std::min_element(_buckets.begin(), _buckets.end(),
                                   [&](const Bucket& a, const Bucket& b) { return distance(a) < distance(b); });
    const auto unused =
        std::find_if(_buckets.begin(), _buckets.end(), [](const Bucket& bucket) { return bucket.interval_ms == 0; });
    if (chosen->interval_ms != interval && unused != _buckets.end()) {
        chosen = unused;
        chosen->interval_ms = interval;
        chosen->last_sent_ms = QX_HAL::millis();
    }
    chosen->kinds.add(kind);
}

MAV_RESULT SendScheduler::set_message_interval(uint32_t mavlink_id, int32_t interval_us)
{
    constexpr int32_t DEFAULT_RATE = 0;
    constexpr int32_t STOP = -1;

    initialise_message_intervals_from_streamrates();

    const qx_message kind = mavlink_id_to_qx_message_id(mavlink_id);
    uint16_t interval = 0;
    if (interval_us == DEFAULT_RATE) {
        if (!get_default_interval_ms(kind, interval)) {
            return MAV_RESULT_FAILED;
        }
    } else if (interval_us != STOP) {
        interval = static_cast<uint16_t>(std::clamp<int32_t>(interval_us / 1000, 1, MAX_INTERVAL_MS));
    }
    if (kind == MSG_LAST) {
        send_text(MAV_SEVERITY_INFO, "No qx_message for mavlink id (%u)", static_cast<unsigned>(mavlink_id));
        return MAV_RESULT_FAILED;
    }
    return set_qx_message_interval(kind, interval) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

void SendScheduler::handle_request_data_stream(const mavlink_message_t& message)
{
    const auto request = mavlink::decode<mavlink_request_data_stream_t>(message);
    if (request.start_stop > 1) {
        return;
    }
    const int16_t rate_hz = request.start_stop == 0 ? int16_t{0} : saturate_cast<int16_t>(request.req_message_rate);
    for (const auto& [requested, stream] : REQUESTABLE_STREAMS) {
        if (request.req_stream_id == requested || request.req_stream_id == MAV_DATA_STREAM_ALL) {
            set_stream_rate(stream, rate_hz);
        }
    }
}

void SendScheduler::set_stream_rate(StreamId stream, int16_t rate_hz)
{
    if (_link.persist_streamrates()) {
        _rates.rate_hz[stream].set_and_save_ifchanged(rate_hz);
    } else {
        _rates.rate_hz[stream].set(rate_hz);
    }
    initialise_message_intervals_for_stream(stream);
}

// Once, at the first pass or the first request, whichever comes sooner: later it would undo that request.
void SendScheduler::initialise_message_intervals_from_streamrates()
{
    if (_initialised) {
        return;
    }
    _initialised = true;
    for (const StreamEntry& entry : _link.all_stream_entries()) {
        initialise_message_intervals_for_stream(entry.stream);
    }
    set_qx_message_interval(MSG_HEARTBEAT, HEARTBEAT_INTERVAL_MS);
}

void SendScheduler::initialise_message_intervals_for_stream(StreamId stream)
{
    for (const StreamEntry& entry : _link.all_stream_entries()) {
        if (entry.stream == stream) {
            for (const qx_message kind : entry.kinds) {
                set_qx_message_interval(kind, stream_interval_ms(stream));
            }
        }
    }
}

uint16_t SendScheduler::stream_interval_ms(StreamId stream) const
{
    const int16_t rate_hz = _rates.rate_hz[stream];
    if (rate_hz < 0) {
        return MAX_INTERVAL_MS;
    }
    return rate_hz == 0 ? 0 : 1000 / rate_hz;
}

bool SendScheduler::get_default_interval_ms(qx_message kind, uint16_t& interval) const
{
    if (kind == MSG_HEARTBEAT) {
        interval = HEARTBEAT_INTERVAL_MS;
        return true;
    }
    for (const StreamEntry& entry : _link.all_stream_entries()) {
        if (std::find(entry.kinds.begin(), entry.kinds.end(), kind) != entry.kinds.end()) {
            interval = stream_interval_ms(entry.stream);
            return true;
        }
    }
    return false;
}
