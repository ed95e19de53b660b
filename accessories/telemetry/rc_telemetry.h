#pragma once

#include "mavlink/enums/mav_severity.h"
#include "platform/hal/ring_buffer.h"

#include <array>
#include <optional>

/// The base of the protocols that have one slow outgoing slot and must choose, each time, what to fill it with. It is
/// a weighted fair queue: the entry that has waited longest for its weight goes next, so a heavy entry is sent seldom.
///
/// Texts may be queued from any thread. All else belongs to the thread that runs the scheduler.
class QX_RCTelemetry {
public:
    static constexpr uint8_t MAX_ENTRIES = 15;
    static constexpr uint8_t NO_ENTRY = 255;

    virtual ~QX_RCTelemetry() = default;

    /// Queues the firmware's name as the first text, and builds the table.
    virtual bool init();

    /// Keeps the first 50 characters. When five texts wait, the least severe of them and the new one, and of equals the
    /// oldest, makes room.
    virtual void queue_message(MAV_SEVERITY severity, const char* text);

    /// Sends the entry that is most overdue and returns its index, or NO_ENTRY.
    uint8_t run_wfq_scheduler(bool enforce_min_periods);

    /// Sends an entry out of turn; false when it is disabled or has nothing to send.
    bool process_scheduler_entry(uint8_t index);

    void set_entry_min_period(uint8_t index, uint32_t min_period_ms) { _entries[index].min_period_ms = min_period_ms; }
    void set_entry_enabled(uint8_t index, bool enabled) { _entries[index].enabled = enabled; }

protected:
    struct Text {
        static constexpr uint8_t MAX_LENGTH = 50;

        MAV_SEVERITY severity{};
        std::array<char, MAX_LENGTH> characters{}; ///< unterminated when full
    };

    struct Entry {
        uint32_t weight = 0;
        uint32_t min_period_ms = 0;
        uint32_t last_sent_ms = 0;
        bool enabled = true;
    };

    virtual void setup_wfq_scheduler() = 0;
    virtual bool is_packet_ready(uint8_t /*index*/, bool /*no_text*/) { return true; }
    virtual void process_packet(uint8_t index) = 0;
    /// Runs before each choice.
    virtual void adjust_packet_weight(bool /*no_text*/) {}

    /// The order of the calls gives the indexes.
    void append_wfq_entry(uint32_t weight, uint32_t min_period_ms);
    void set_entry(uint8_t index, uint32_t weight, uint32_t min_period_ms);
    Entry& entry(uint8_t index) { return _entries[index]; }

    /// The text that is being sent, or else the next; it counts as waiting until it is released. Null without one.
    const Text* current_text();
    void release_text() { _current_text.reset(); }

    /// Slots a second, smoothed, and the most there have been.
    uint16_t packet_rate_hz() const { return _rate_hz; }
    uint16_t peak_packet_rate_hz() const { return _peak_rate_hz; }

private:
    static constexpr uint32_t MAX_TEXTS = 5;

    void measure_packet_rate(uint32_t now_ms);
    void check_sensor_status_flags();
    void check_ekf_status();
    bool has_no_text();
    /// Under the text semaphore, with the queue full.
    bool make_way_for(const Text& text);
    uint8_t choose_entry(uint32_t now_ms, bool enforce_min_periods, bool no_text);

    std::array<Entry, MAX_ENTRIES> _entries{};
    uint8_t _num_entries = 0;

    uint32_t _window_start_ms = 0;
    uint32_t _runs_in_window = 0;
    uint16_t _rate_hz = 0;
    uint16_t _peak_rate_hz = 0;

    HAL_Semaphore _text_semaphore;
    ObjectBuffer<Text> _texts{MAX_TEXTS}; ///< under the semaphore
    std::optional<Text> _current_text;

    uint32_t _last_sensor_warning_ms = 0;
    uint32_t _last_estimator_warning_ms = 0;
};
