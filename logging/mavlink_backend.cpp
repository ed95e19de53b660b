/*
 * Packs log records end to end into 200-byte blocks from a fixed pool and streams them to one
 * client. A block goes from the free list to _current, to _pending when full, to _sent once
 * transmitted, and back to the free list on an ACK; a NACK takes it through _retry and then to
 * _sent again. Init() has to build the pool before a start request is accepted. push_log_blocks()
 * sends, periodic_10Hz() repeats unanswered blocks, and periodic_1Hz() ends a stream whose client
 * has gone silent. After Init(), the lists change only under _write_semaphore.
 */
#include "logging/mavlink_backend.h"

#include "core/internal_error/internal_error.h"
#include "gcs/channel.h"
#include "mavlink/enums/mav_remote_log_data_block_commands.h"
#include "mavlink/enums/mav_remote_log_data_block_statuses.h"
#include "mavlink/messages/remote_log_block_status.h"
#include "mavlink/messages/remote_log_data_block.h"
#include "platform/hal/system.h"

#include <algorithm>
#include <new>

namespace {

/// What a block counts for in LOG_MAV_BUFSIZE, whatever the size of a pointer.
constexpr int32_t NOMINAL_BLOCK_SIZE = 212;
constexpr uint8_t MIN_BLOCKS = 8;
constexpr uint32_t FREE_BLOCK_SEQNO = 9876543;

/// The stream is a component of its own, so that its packets do not disturb the autopilot's sequence numbers.
constexpr uint8_t LOG_COMPONENT_ID = 155;
constexpr uint8_t MAX_BLOCKS_PER_PASS = 9;
constexpr uint16_t MIN_TXSPACE = 500; ///< leaves room for the link's other traffic
constexpr uint32_t RESEND_AFTER_MS = 100;
constexpr int32_t CLIENT_TIMEOUT_MS = 10000;

/// Holds a semaphore for the life of a block, if it was free.
class TryLock {
public:
    explicit TryLock(HAL_Semaphore& semaphore) : _semaphore(semaphore), _held(semaphore.take_nonblocking()) {}
    ~TryLock()
    {
        if (_held) {
            _semaphore.give();
        }
    }

    explicit operator bool() const { return _held; }

private:
    HAL_Semaphore& _semaphore;
    const bool _held = false;
};

} // namespace

void QX_Logger_MAVLink::stream_block_queue::push(stream_block* block)
{
    block->next = nullptr;
    (youngest != nullptr ? youngest->next : oldest) = block;
    youngest = block;
}

// Searches from the oldest, since answers can arrive in another order than the blocks went out.
// The returned block keeps its old link until push() or free_block() overwrites it.
QX_Logger_MAVLink::stream_block* QX_Logger_MAVLink::stream_block_queue::remove(uint32_t seqno)
{
    stream_block* previous = nullptr;
    for (stream_block* block = oldest; block != nullptr; previous = std::exchange(block, block->next)) {
        if (block->seqno == seqno) {
            (previous != nullptr ? previous->next : oldest) = block->next;
            // Removing the last block moves youngest back, to null if it was the only one;
            // otherwise the next push() would link onto a block that has left.
            if (youngest == block) {
                youngest = previous;
            }
            return block;
        }
    }
    return nullptr;
}

void QX_Logger_MAVLink::LengthStats::add(uint8_t length)
{
    sum += length;
    min = std::min(min, length);
    max = std::max(max, length);
}

StreamStatsRecord::Lengths QX_Logger_MAVLink::LengthStats::summary(uint8_t samples) const
{
    return {static_cast<uint8_t>(sum / samples), min, max};
}

// The quotient rounds down and must fit 8 bits: 8192 bytes give 38 blocks, 65536 would give 309
// and get 255, and a negative size gives 0.
QX_Logger_MAVLink::QX_Logger_MAVLink(QX_Logger& front, int32_t buffer_bytes)
    : QX_Logger_Backend(front), _block_count(std::clamp(buffer_bytes / NOMINAL_BLOCK_SIZE, 0, UINT8_MAX))
{
}

void QX_Logger_MAVLink::Init()
{
    // After a failed allocation the count is halved, as in 38, 19, 9; the next value, 4, is below
    // MIN_BLOCKS and ends the attempts without setting _initialised, on which
    // remote_log_block_status_msg() depends.
    for (; _block_count >= MIN_BLOCKS; _block_count /= 2) {
        _blocks = new (std::nothrow) stream_block[_block_count];
        if (_blocks != nullptr) {
            free_all_blocks();
            _initialised = true;
            return;
        }
    }
}

// Rebuilds the free list from the array itself, so a block is recovered whichever list held it,
// and unsent data is discarded. Resetting the queues also clears their sent_count.
void QX_Logger_MAVLink::free_all_blocks()
{
    _pending = _sent = _retry = {};
    _current = nullptr;
    _current_space = 0;
    _free_list = nullptr;
    _free_count = 0;
    for (stream_block& block : std::span(_blocks, _block_count)) {
        free_block(&block);
    }
}

void QX_Logger_MAVLink::free_block(stream_block* block)
{
    block->seqno = FREE_BLOCK_SEQNO;
    block->next = std::exchange(_free_list, block);
    ++_free_count;
}

void QX_Logger_MAVLink::take_next_block()
{
    _current = _free_list;
    if (_current != nullptr) {
        _free_list = _current->next;
        --_free_count;
        _current->seqno = _next_seqno++;
        _current_space = BLOCK_DATA_SIZE;
    }
}

uint32_t QX_Logger_MAVLink::bufferspace_available() const
{
    return _current_space + _free_count * BLOCK_DATA_SIZE;
}

bool QX_Logger_MAVLink::_WritePrioritisedBlock(std::span<const uint8_t> record, bool /*is_critical*/)
{
    const TryLock lock(_write_semaphore);
    if (!lock) {
        ++_dropped;
        return false;
    }
    if (!WriteBlockCheckStartupMessages()) {
        return false;
    }
    // A record goes in whole or not at all, so the room is checked before append() copies a byte.
    // Until the opening sequence has finished, a refusal does not count as a drop, as the writer
    // keeps its place and offers its record again.
    if (bufferspace_available() < record.size()) {
        _dropped += _writer.finished() ? 1 : 0;
        return false;
    }
    return append(record);
}

// A record may straddle blocks. With 50 bytes left, a 120-byte record puts 50 in the current
// block, which moves to _pending, and 70 in the next, leaving 130. The caller must have checked
// the room.
bool QX_Logger_MAVLink::append(std::span<const uint8_t> record)
{
    if (_current == nullptr) {
        take_next_block();
    }
    while (!record.empty()) {
        if (_current == nullptr) {
            QX_INTERNAL_ERROR(bad_curr_blk);
            return false;
        }
        const size_t count = std::min<size_t>(record.size(), _current_space);
        std::memcpy(&_current->data[BLOCK_DATA_SIZE - _current_space], record.data(), count);
        record = record.subspan(count);
        _current_space -= count;
        if (_current_space == 0) {
            _pending.push(_current);
            take_next_block();
        }
    }
    return true;
}

void QX_Logger_MAVLink::remote_log_block_status_msg(mavlink_channel_t link, const mavlink_message_t& message)
{
    const TryLock lock(_write_semaphore);
    if (!lock || !_initialised) {
        return;
    }
    const auto status = mavlink::decode<mavlink_remote_log_block_status_t>(message);
    const Client sender{link, message.sysid, message.compid};
    // An ACK is passed on from any sender, because a start request comes before there is a client;
    // handle_ack() compares the address itself.
    if (status.status == MAV_REMOTE_LOG_DATA_BLOCK_ACK) {
        handle_ack(sender, status.seqno);
    } else if (status.status == MAV_REMOTE_LOG_DATA_BLOCK_NACK && _sending && sender == _client) {
        handle_retry(status.seqno);
    }
}

void QX_Logger_MAVLink::handle_ack(const Client& sender, uint32_t seqno)
{
    if (!_sending) {
        if (seqno == MAV_REMOTE_LOG_DATA_BLOCK_START) {
            start_stream(sender);
        }
        return;
    }
    if (seqno == MAV_REMOTE_LOG_DATA_BLOCK_STOP) {
        // A client that has restarted under another address must be able to free the stream.
        if (sender == _client || QX_HAL::millis() - _last_response_ms >= uint32_t{CLIENT_TIMEOUT_MS}) {
            stop_logging();
        }
        return;
    }
    if (sender != _client) {
        return;
    }
    // An ACK may follow a NACK for the same block, so both lists are searched. A duplicate finds
    // nothing and does not renew _last_response_ms either.
    for (stream_block_queue* queue : {&_sent, &_retry}) {
        if (stream_block* block = queue->remove(seqno)) {
            free_block(block);
            _last_response_ms = QX_HAL::millis();
        }
    }
}

void QX_Logger_MAVLink::handle_retry(uint32_t seqno)
{
    if (stream_block* block = _sent.remove(seqno)) {
        _retry.push(block);
        _last_response_ms = QX_HAL::millis();
    }
}

void QX_Logger_MAVLink::start_stream(const Client& client)
{
    free_all_blocks();
    _stats = {};
    _resends = 0;
    _next_seqno = 0;
    _client = client;
    _last_response_ms = _last_send_ms = QX_HAL::millis();
    start_new_log_reset_variables();
    // Set last, because WritesOK() and push_log_blocks() read it without the semaphore and must
    // find the new stream ready.
    _sending = true;
}

void QX_Logger_MAVLink::push_log_blocks()
{
    if (!_sending) {
        return;
    }
    WriteMoreStartupMessages();
    const TryLock lock(_write_semaphore);
    // Rejected blocks go first. With 12 in _retry, this pass sends at most nine and leaves
    // _pending alone; the next can send the other three and then start on _pending.
    if (lock && send_from_queue(_retry)) {
        send_from_queue(_pending);
    }
}

/// True when the queue is now empty.
bool QX_Logger_MAVLink::send_from_queue(stream_block_queue& queue)
{
    for (uint8_t count = 0; count < MAX_BLOCKS_PER_PASS && queue.oldest != nullptr; ++count) {
        if (!send_block(*queue.oldest)) {
            break;
        }
        ++queue.sent_count;
        _sent.push(queue.remove(queue.oldest->seqno));
    }
    return queue.oldest == nullptr;
}

bool QX_Logger_MAVLink::send_block(stream_block& block)
{
    if (channel_locked(_client.link) || comm_get_txspace(_client.link) < MIN_TXSPACE) {
        return false;
    }
    const mavlink_remote_log_data_block_t message{.target_system = _client.system,
                                                  .target_component = _client.component,
                                                  .seqno = block.seqno,
                                                  .data = block.data};
    if (!send_payload_as(_client.link, LOG_COMPONENT_ID, _packet_seq, message.ID, mavlink::encode(message))) {
        return false;
    }
    // Advanced only after a successful send, as the receiver would take a gap in the numbers for
    // lost packets.
    ++_packet_seq;
    block.last_sent_ms = _last_send_ms = QX_HAL::millis();
    return true;
}

void QX_Logger_MAVLink::periodic_10Hz()
{
    const TryLock lock(_write_semaphore);
    if (!lock || !_initialised) {
        return;
    }
    if (_sending) {
        resend_overdue_blocks(QX_HAL::millis());
    }
    collect_stats();
}

void QX_Logger_MAVLink::resend_overdue_blocks(uint32_t now_ms)
{
    for (stream_block* block = _sent.oldest; block != nullptr; block = block->next) {
        // Unsigned subtraction survives the wrap of the millisecond clock: sent at 4294967291 and
        // checked at 5, a block is 10 ms old.
        if (now_ms - block->last_sent_ms <= RESEND_AFTER_MS) {
            continue;
        }
        if (!send_block(*block)) {
            return;
        }
        ++_resends;
    }
}

uint8_t QX_Logger_MAVLink::list_length(const stream_block* first)
{
    uint8_t length = 0;
    for (; first != nullptr; first = first->next) {
        ++length;
    }
    return length;
}

void QX_Logger_MAVLink::collect_stats()
{
    const uint8_t free_length = list_length(_free_list);
    if (free_length != _free_count) {
        QX_INTERNAL_ERROR(blkcnt_bad);
    }
    _stats.free.add(free_length);
    _stats.pending.add(list_length(_pending.oldest));
    _stats.sent.add(list_length(_sent.oldest));
    ++_stats.samples;
}

void QX_Logger_MAVLink::periodic_1Hz()
{
    // Silence is measured up to the last send, not up to now, so a stream with nothing to send
    // does not expire. The signed cast keeps an answer newer than the send from looking like a
    // huge gap: sent at 5000 and answered at 5020 gives -20.
    if (_sending && static_cast<int32_t>(_last_send_ms - _last_response_ms) > CLIENT_TIMEOUT_MS) {
        stop_logging();
        return;
    }
    if (_stats.samples == 0) {
        return;
    }
    const StreamStatsRecord record{
        .time_us = QX_HAL::micros64(),
        .last_seqno = _next_seqno - 1,
        .dropped = _dropped,
        .retries = _retry.sent_count,
        .resends = _resends,
        .free = _stats.free.summary(_stats.samples),
        .pending = _stats.pending.summary(_stats.samples),
        .sent = _stats.sent.summary(_stats.samples),
    };
    write(record, false);
    _stats = {};
}
