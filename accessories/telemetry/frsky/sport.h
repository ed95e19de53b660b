#pragma once

#include "accessories/telemetry/frsky/backend.h"
#include "platform/hal/semaphore.h"

#include <atomic>
#include <optional>

/// SPort: the receiver polls sensor ids on a shared wire, and the vehicle answers as five of the usual sensors.
class QX_Frsky_SPort : public QX_Frsky_Backend {
public:
    explicit QX_Frsky_SPort(QX_HAL::UARTDriver* port);
    ~QX_Frsky_SPort() override;

    /// Null unless SPort, plain or passthrough, is running.
    static QX_Frsky_SPort* get_singleton() { return _singleton; }

    /// Holds a packet for the next poll of `sensor`. False while the last one still waits. Any thread.
    bool sport_telemetry_push(uint8_t sensor, uint8_t frame, uint16_t appid, int32_t data);

    /// Packs a number as, from the lowest bit: a power of ten in `power` bits (1 or 2), a mantissa of `digits` decimal
    /// digits (2 or 3, in 7 or 10 bits) and the sign. Too large a number saturates; any other format gives 0.
    static uint16_t prep_number(int32_t number, uint8_t digits, uint8_t power);

    /// A physical id, 0 to 31, as the receiver polls it: with three parity bits on top.
    static uint8_t calc_sensor_id(uint8_t id);

protected:
    static constexpr uint16_t COORDINATE_APPID = 0x0800;

    void send() override;

    /// How many bytes to take from the bus in this pass: none while an answer might not fit.
    uint32_t bytes_to_read() const;

    void send_sport_frame(uint8_t frame, uint16_t appid, uint32_t data);

    /// The first receiver's longitude and latitude, by turns.
    uint32_t next_coordinate_word();

    bool has_pushed_packet();
    /// With `sensor`, only a packet that was pushed for it.
    std::optional<sport_packet_t> take_pushed_packet(std::optional<uint8_t> sensor);

private:
    void answer_poll(uint8_t sensor);
    void answer_vario();
    void answer_battery();
    void answer_gnss();
    void answer_status();
    void answer_rpm();
    void send_value(uint16_t appid, int32_t value);
    void calc_nav_alt();
    void calc_gps_position();

    static inline std::atomic<QX_Frsky_SPort*> _singleton{nullptr};

    HAL_Semaphore _push_semaphore;
    std::optional<sport_packet_t> _pushed; ///< under the semaphore

    bool _start_seen = false;
    bool _latitude_is_next = false;
    uint8_t _vario_turn = 0;
    uint8_t _battery_turn = 0;
    uint8_t _gnss_turn = 0;
    uint8_t _status_turn = 0;
    uint8_t _rpm_turn = 0;

    // What needs the AHRS's lock is fetched while the bus is quiet, since an answer cannot wait.
    bool _nav_alt_stale = true;
    int32_t _nav_altitude_cm = 0;
    int32_t _climb_rate_cms = 0;
    bool _position_stale = true;
    int32_t _gnss_altitude_cm = 0;
    int32_t _ground_speed_cms = 0;
    int32_t _heading_deg = 0;
};
