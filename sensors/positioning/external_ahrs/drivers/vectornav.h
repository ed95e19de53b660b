#pragma once

#include <optional>

#include "core/bytes/sync_buffer.h"
#include "sensors/positioning/external_ahrs/backend.h"
#include "sensors/positioning/external_ahrs/drivers/vectornav_packets.h"

namespace QX_HAL {
class UARTDriver;
}

/// A VectorNav unit with two GNSS receivers. Its own thread reads the port, and so does whoever calls `update`.
class QX_ExternalAHRS_VectorNav final : public QX_ExternalAHRS_backend {
public:
    /// Starts the thread, if there is a port.
    QX_ExternalAHRS_VectorNav(const QX_ExternalAHRS& frontend, QX_ExternalAHRS::state_t& state);

    int8_t get_port() const override { return _port_number; }
    bool healthy() const override;
    bool initialised() const override;
    const char* pre_arm_failure() const override;
    nav_filter_status get_filter_status() const override;
    void send_status_report(mavlink_channel_t channel) const override;
    void update() override { read_port(); }

private:
    [[noreturn]] void run();
    void set_up_port();
    bool read_port();
    void take(const vectornav::MainPacket& packet);
    void take(const vectornav::SecondaryPacket& packet);
    void feed_sensors(const vectornav::MainPacket& packet) const;
    void feed_gnss(const vectornav::SecondaryPacket& packet) const;

    QX_HAL::UARTDriver* const _port;
    const uint32_t _baud_rate;
    const int8_t _port_number;
    std::atomic<bool> _port_set_up{false};

    /// Admits one reader at a time. The sensor front ends are fed under this lock and not the state's, so that one that
    /// holds its own lock may still ask for the solution.
    HAL_Semaphore _reader_semaphore;
    SyncBuffer<vectornav::SYNC, vectornav::MainPacket::SIZE> _buffer;

    // Written holding both the reader's semaphore and the state's, and read holding either.
    vectornav::MainPacket _main;
    vectornav::SecondaryPacket _secondary;
    std::optional<uint64_t> _last_main_ms;
    std::optional<uint64_t> _last_secondary_ms;
};
