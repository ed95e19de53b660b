#pragma once

#include "logging/backend.h"

#include <array>

/// Streams the log to one MAVLink client in numbered blocks, and keeps each block until the client acknowledges it.
/// Nothing here waits for the semaphore: when it is busy a record is dropped, or the work is left to the next pass.
class QX_Logger_MAVLink final : public QX_Logger_Backend {
public:
    QX_Logger_MAVLink(QX_Logger& front, int32_t buffer_bytes);

    void Init() override;
    void remote_log_block_status_msg(mavlink_channel_t link, const mavlink_message_t& message) override;

    uint32_t bufferspace_available() const override;
    bool CardInserted() const override { return true; }
    bool logging_started() const override { return _initialised; }
    bool logging_enabled() const override { return true; }
    bool logging_failed() const override { return !_sending; }
    void PrepForArming() override {}
    void vehicle_was_disarmed() override {}

private:
    static constexpr uint32_t BLOCK_DATA_SIZE = 200;

    struct stream_block {
        uint32_t seqno = 0;
        std::array<uint8_t, BLOCK_DATA_SIZE> data{};
        uint32_t last_sent_ms = 0;
        stream_block* next = nullptr;
    };

    struct stream_block_queue {
        void push(stream_block* block);
        /// Null when the queue has no such block.
        stream_block* remove(uint32_t seqno);

        uint32_t sent_count = 0;
        stream_block* oldest = nullptr;
        stream_block* youngest = nullptr;
    };

    /// The lengths that one list had at the samples of the last second.
    struct LengthStats {
        void add(uint8_t length);
        StreamStatsRecord::Lengths summary(uint8_t samples) const;

        uint16_t sum = 0;
        uint8_t min = UINT8_MAX;
        uint8_t max = 0;
    };

    struct Stats {
        uint8_t samples = 0;
        LengthStats free, pending, sent;
    };

    struct Client {
        mavlink_channel_t link{};
        uint8_t system = 0;
        uint8_t component = 0;

        bool operator==(const Client&) const = default;
    };

    bool _WritePrioritisedBlock(std::span<const uint8_t> record, bool is_critical) override;
    bool WritesOK() const override { return _sending; }
    void stop_logging() override { _sending = false; }
    void push_log_blocks() override;
    void periodic_10Hz() override;
    void periodic_1Hz() override;

    void free_all_blocks();
    void free_block(stream_block* block);
    void take_next_block();
    bool append(std::span<const uint8_t> record);

    void start_stream(const Client& client);
    void handle_ack(const Client& sender, uint32_t seqno);
    void handle_retry(uint32_t seqno);

    bool send_block(stream_block& block);
    bool send_from_queue(stream_block_queue& queue);
    void resend_overdue_blocks(uint32_t now_ms);
    void collect_stats();
    static uint8_t list_length(const stream_block* first);

    std::atomic<bool> _sending{false};

    // Changed under the semaphore; the two atomics are also read without it.
    stream_block* _blocks = nullptr;
    uint8_t _block_count = 0;
    stream_block* _free_list = nullptr;
    std::atomic<uint8_t> _free_count{0};
    stream_block* _current = nullptr;
    std::atomic<uint32_t> _current_space{0}; ///< 0 without a current block
    stream_block_queue _pending;             ///< full and not yet sent
    stream_block_queue _sent;                ///< waiting for an answer
    stream_block_queue _retry;               ///< rejected by the client
    std::atomic<uint32_t> _next_seqno{0};

    // Main thread.
    Client _client;
    uint32_t _last_response_ms = 0;
    uint32_t _last_send_ms = 0;
    uint32_t _resends = 0;
    uint8_t _packet_seq = 0;
    Stats _stats;
};
