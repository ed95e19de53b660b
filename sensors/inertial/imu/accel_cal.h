#pragma once

#include "gcs/channel.h"
#include "sensors/inertial/imu/accel_cal_client.h"
#include "sensors/inertial/imu/accel_calibrator.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

/// Guides the operator through the six-position accelerometer calibration, over the link that asked for it, for the
/// accelerometers of all clients at once. Main thread.
class QX_AccelCal {
public:
    static constexpr uint8_t MAX_CLIENTS = 4;

    /// Ignores null, a client that is already there, and one too many. Safe during static construction.
    static void register_client(QX_AccelCal_Client* client);

    /// Ignored while a run is in progress.
    void start(mavlink_channel_t link);

    /// Advances the run, or repeats the result of the last one; 10 Hz.
    void update();

    void cancel();

    /// After a prompt, any COMMAND_ACK from the link that started the run is the operator's "any key".
    void handleMessage(mavlink_channel_t link, const mavlink_message_t& message);

    /// MAV_CMD_ACCELCAL_VEHICLE_POS: true when this is the position being waited for. A station that uses the command
    /// shows its own prompts, so the texts stop.
    bool gcs_vehicle_position(float position);

    /// Any thread.
    accel_cal_status_t get_status() const { return _status.load(std::memory_order_relaxed); }
    bool running() const;
    /// The link of the station that started the run, where its prompts go.
    mavlink_channel_t link() const { return _gcs; }

private:
    static std::span<QX_AccelCal_Client* const> clients() { return std::span(_clients).first(_num_clients); }
    static bool any_active_client(bool (QX_AccelCal_Client::*question)(), bool answer);

    template <typename Visitor>
    static void for_each_calibrator(Visitor visit);
    static uint8_t count_calibrators();
    static std::optional<uint8_t> next_step();

    void update_status();
    void collect_sample();
    void ask_for_position();
    void watch_collection();
    void save_results();
    void repeat_result();
    void send_position(uint32_t position);
    void success();
    void fail();
    void end_run(const char* text, void (QX_AccelCal_Client::*event)(), accel_cal_status_t result);

    static inline constinit std::array<QX_AccelCal_Client*, MAX_CLIENTS> _clients{};
    static inline constinit uint8_t _num_clients = 0;

    mavlink_channel_t _gcs = MAVLINK_COMM_0;
    bool _text_prompts = true;
    bool _awaiting_ack = false;
    bool _start_collect_sample = false;
    uint32_t _last_position_send_ms = 0;
    uint8_t _step = 0; ///< The position being asked for, from 1.
    std::atomic<accel_cal_status_t> _status{accel_cal_status_t::NOT_STARTED};
    accel_cal_status_t _last_result = accel_cal_status_t::NOT_STARTED;
    bool _started = false;
    bool _saving = false;
    uint8_t _num_calibrators = 0;
};
