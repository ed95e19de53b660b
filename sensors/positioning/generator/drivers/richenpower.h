#pragma once

#include <optional>

#include "core/bytes/sync_buffer.h"
#include "sensors/positioning/generator/backend.h"

/// An engine-driven generator that reports on the serial port, and is told by a servo output to stop, idle or run. It
/// idles until it is warm before it takes a load, and idles again before it stops.
class QX_Generator_RichenPower final : public QX_Generator_Backend {
public:
    explicit QX_Generator_RichenPower(QX_Generator& frontend) : QX_Generator_Backend(frontend, {.has_current = true}) {}

    void init() override;
    void update() override;
    bool healthy() const override;
    bool pre_arm_check(char* failure, size_t size) const override;
    bool stop() override { return request(RunState::STOP); }
    bool idle() override { return request(RunState::IDLE); }
    bool run() override { return request(RunState::RUN); }
    void send_generator_status(mavlink_channel_t channel) const override;

private:
    /// Each is its pulse width in microseconds.
    enum class RunState : uint16_t { STOP = 1200, IDLE = 1500, RUN = 1900 };

    /// What the generator says it is doing.
    enum class Mode : uint8_t { IDLE = 0, RUN = 1, CHARGE = 2, CHARGE_AND_BALANCE = 3, OFF = 4 };

    /// The last packet, beyond what the front end gets.
    struct Status {
        uint64_t time_ms = 0;
        uint32_t runtime_s = 0;
        uint32_t until_maintenance_s = 0;
        uint16_t errors = 0;
        Mode mode = Mode::OFF;
    };

    static constexpr uint8_t FIRST_MAGIC = 0xAA;
    static constexpr uint8_t SECOND_MAGIC = 0x55;
    static constexpr size_t PACKET_SIZE = 70;

    static bool is_intact(std::span<const uint8_t> packet);

    bool request(RunState state);
    bool read_port();
    void take_packet(std::span<const uint8_t> packet);
    bool status_is_recent() const;
    bool is_generating() const;
    void update_heat();
    void stop_after_crash();
    void update_run_state();
    RunState next_run_state() const;
    uint64_t status_flags() const;
    void write_log() const;

    SyncBuffer<FIRST_MAGIC, PACKET_SIZE> _buffer;
    std::optional<Status> _status;
    std::optional<uint64_t> _idle_since_ms;
    RunState _desired = RunState::STOP;
    RunState _commanded = RunState::STOP;
    float _heat = 0; ///< The engine has no thermometer: this rises with its speed and decays by itself.
    uint32_t _last_heat_update_ms = 0;
    bool _protocol_announced = false;
    bool _crash_handled = false;
};
