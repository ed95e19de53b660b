#pragma once

#include "platform/hal/semaphore.h"

#include <atomic>
#include <cstdint>

class QX_Logger;
struct mavlink_message_t;
enum mavlink_channel_t : uint8_t;

/// Lists, sends and erases the first backend's logs for one ground station at a time. A log's id is its place in the
/// list, 1 being the oldest.
class QX_Logger_Download {
public:
    enum class State : uint8_t { IDLE, LISTING, SENDING };

    explicit QX_Logger_Download(QX_Logger& front) : _front(front) {}

    /// LOG_REQUEST_LIST, LOG_REQUEST_DATA, LOG_ERASE or LOG_REQUEST_END. Ignored while armed.
    void handle_log_message(mavlink_channel_t link, const mavlink_message_t& message);

    /// Sends as much of the transfer as the link allows in one step.
    void handle_log_send();

    /// Ends any transfer and lets go of the log that it was reading.
    void end();

    /// Any thread.
    State state() const { return _state; }
    bool client_recently_heard() const;

private:
    void handle_log_request_list(mavlink_channel_t link, const mavlink_message_t& message);
    void handle_log_request_data(mavlink_channel_t link, const mavlink_message_t& message);
    void handle_log_send_listing();
    void handle_log_sending();
    bool handle_log_send_data();
    bool link_ready(uint8_t payload_length) const;
    void begin_transfer(State state, mavlink_channel_t link, const mavlink_message_t& request);
    bool may_end(const mavlink_message_t& request) const;

    QX_Logger& _front;
    std::atomic<State> _state{State::IDLE};
    std::atomic<uint32_t> _last_message_ms{0};

    HAL_Semaphore _semaphore;     ///< guards what follows, and changes of state
    mavlink_channel_t _link{};    ///< meaningful unless idle
    uint8_t _requester_sysid = 0; ///< of the station whose transfer runs
    uint8_t _requester_compid = 0;
    uint32_t _last_progress_ms = 0; ///< when the transfer began or last sent something
    uint16_t _next_entry = 0;
    uint16_t _last_entry = 0;
    uint16_t _num_logs = 0;
    uint16_t _sending_entry = 0;
    uint32_t _start_page = 0;
    uint32_t _offset = 0;
    uint32_t _remaining = 0;
};
