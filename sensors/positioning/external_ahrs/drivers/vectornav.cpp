/*
 * Configures a VectorNav unit over its serial port and turns its two binary streams into the front
 * end's state, samples for the vehicle's sensor front ends and log records. The constructor starts
 * a thread that opens the port and then polls it; update runs the same read_port step for its
 * caller. Each step gathers bytes, matches them against both packet kinds and hands a usable
 * packet to take, which stores it under the state's semaphore and feeds the sensors after
 * releasing it. Health is judged by the age of the last packet of each stream.
 */
#include "sensors/positioning/external_ahrs/drivers/vectornav.h"

#include <algorithm>

#include "core/nmea/nmea_printf.h"
#include "core/serial_manager/serial_manager.h"
#include "estimation/ekf_common/status_report.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/external_ahrs/log_records.h"
#include "sensors/positioning/gnss/gnss.h"

using vectornav::MainPacket;
using vectornav::Match;
using vectornav::SecondaryPacket;

namespace {

constexpr auto PROTOCOL = QX_SerialManager::SerialProtocol_ExternalAHRS;
constexpr uint32_t STACK_SIZE = 2048;
constexpr uint16_t RECEIVE_BUFFER_SIZE = 1024;
constexpr uint16_t SEND_BUFFER_SIZE = 512;

/// Output rates are set as divisors of this.
constexpr unsigned UNIT_RATE_HZ = 400;
// Two periods at the slowest rate that get_rate allows: 50 Hz gives a packet every 20 ms.
constexpr uint32_t MAIN_TIMEOUT_MS = 40;
// Two and a half periods of the secondary stream, which its divisor of 80 sets to 400 / 80 = 5 Hz.
constexpr uint32_t SECONDARY_TIMEOUT_MS = 500;
constexpr uint8_t FIX_3D = 3;

/// The uncertainty, in metres or metres a second, that the ground station is shown as 1.
constexpr float UNCERTAINTY_GATE = 5;

constexpr uint64_t NS_PER_MS = 1'000'000;
constexpr uint64_t MS_PER_WEEK = 604'800'000;

// The arguments must follow the column order of EXTERNAL_SOLUTION_FORMAT, which has roll first,
// although EulerAngles holds yaw first.
void write_log(const MainPacket& packet)
{
    const Location location = packet.position.location();
    const Vector3f& velocity_ms = packet.velocity_ms;
    const vectornav::EulerAngles& angles = packet.angles;
    const vectornav::EulerAngles& uncertainty = packet.angle_uncertainty;
    log_write_named(EXTERNAL_SOLUTION_FORMAT, QX_HAL::micros64(), angles.roll_deg, angles.pitch_deg, angles.yaw_deg,
                    velocity_ms.x, velocity_ms.y, velocity_ms.z, location.lat, location.lng, packet.position.altitude_m,
                    packet.position_uncertainty_m, packet.velocity_uncertainty_ms, uncertainty.roll_deg,
                    uncertainty.pitch_deg, uncertainty.yaw_deg);
}

} // namespace

QX_ExternalAHRS_VectorNav::QX_ExternalAHRS_VectorNav(const QX_ExternalAHRS& frontend, QX_ExternalAHRS::state_t& state)
    : QX_ExternalAHRS_backend(frontend, state), _port(QX::serialmanager().find_serial(PROTOCOL, 0)),
      _baud_rate(QX::serialmanager().find_baudrate(PROTOCOL, 0)),
      _port_number(QX::serialmanager().find_portnum(PROTOCOL, 0))
{
    // Without a port no thread starts and _port_set_up stays false, so update does nothing and the
    // unit never becomes healthy.
    if (_port == nullptr) {
        send_text(MAV_SEVERITY_INFO, "ExternalAHRS no UART");
        return;
    }
    if (!hal.scheduler->thread_create(Functor<void>::bind<&QX_ExternalAHRS_VectorNav::run>(this), "AHRS", STACK_SIZE,
                                      QX_HAL::Scheduler::PRIORITY_SPI, 0)) {
        QX_HAL::panic("Failed to start ExternalAHRS update thread");
    }
    send_text(MAV_SEVERITY_INFO, "ExternalAHRS initialised");
}

void QX_ExternalAHRS_VectorNav::run()
{
    set_up_port();
    while (true) {
        // Sleeps only when nothing is left to do, so a backlog of packets is worked off without a
        // pause.
        if (!read_port()) {
            hal.scheduler->delay(1);
        }
    }
}

// The main divisor is a whole number, so the rate is rounded up: 100 Hz gives 400 / 100 = 4, 150
// Hz gives 2 and thus 200 Hz, and 800 Hz gives 0, which is raised to 1. get_rate is at least 50,
// so the division is never by zero.
void QX_ExternalAHRS_VectorNav::set_up_port()
{
    _port->begin(_baud_rate, RECEIVE_BUFFER_SIZE, SEND_BUFFER_SIZE);
    // From here on update may read as well, so the port must be open by now.
    _port_set_up = true;
    // Registers 75 and 76 each hold a stream: its ports, its divisor, and the fields that its header then names.
    nmea_printf(_port, "$VNWRG,75,3,%u,35,0003,0F2C,0147,0613", std::max(UNIT_RATE_HZ / get_rate(), 1U));
    nmea_printf(_port, "$VNWRG,76,3,80,4E,0002,0010,20B8,2018");
}

/// Takes at most one packet. True when there may be more to do at once.
bool QX_ExternalAHRS_VectorNav::read_port()
{
    if (!_port_set_up) {
        return false;
    }
    WITH_SEMAPHORE(_reader_semaphore);
    const bool received = _buffer.fill_from(*_port) > 0;
    const std::span<const uint8_t> bytes = _buffer.bytes();
    if (bytes.empty()) {
        return received;
    }

    // The headers differ in their first byte, so both results can be NOT_YET only while the sync
    // byte stands alone.
    const Match main = vectornav::match(bytes, MainPacket::HEADER, MainPacket::SIZE);
    const Match secondary = vectornav::match(bytes, SecondaryPacket::HEADER, SecondaryPacket::SIZE);
    // A packet that holds a NaN is dropped whole, before it reaches the inertial sensor or the estimate.
    if (main == Match::YES) {
        if (const MainPacket packet = MainPacket::parse(vectornav::payload_of(bytes)); packet.is_usable()) {
            take(packet);
        }
        // Consumed even when unusable, or the next call would match the same packet again.
        _buffer.consume(MainPacket::SIZE);
    } else if (secondary == Match::YES) {
        if (const SecondaryPacket packet = SecondaryPacket::parse(vectornav::payload_of(bytes)); packet.is_usable()) {
            take(packet);
        }
        _buffer.consume(SecondaryPacket::SIZE);
    } else if (main == Match::NO && secondary == Match::NO) {
        // Neither kind can begin here, so the buffer moves on to a later start. While either is
        // still NOT_YET the bytes are kept.
        _buffer.resynchronise();
    } else {
        return received;
    }
    return true;
}

// Runs with the reader's semaphore held by read_port. The state is complete before the sensors are
// fed, so a front end that asks for the solution meanwhile gets one at least as new as its sample.
void QX_ExternalAHRS_VectorNav::take(const MainPacket& packet)
{
    {
        WITH_SEMAPHORE(_state.semaphore);
        _main = packet;
        _last_main_ms = QX_HAL::millis64();
        _state.accel = packet.accel;
        _state.gyro = packet.gyro;
        _state.quaternion = packet.attitude;
        _state.velocity = packet.velocity_ms;
        _state.location = packet.position.location();
        _state.have_quaternion = _state.have_velocity = _state.have_location = true;
    }
    feed_sensors(packet);
    write_log(packet);
}

void QX_ExternalAHRS_VectorNav::take(const SecondaryPacket& packet)
{
    {
        WITH_SEMAPHORE(_state.semaphore);
        _secondary = packet;
        _last_secondary_ms = QX_HAL::millis64();
        if (packet.fix_type >= FIX_3D && !_state.have_origin) {
            _state.origin = packet.position.location();
            _state.have_origin = true;
        }
    }
    feed_gnss(packet);
}

// Reads _secondary without the state's semaphore, since the caller holds the reader's. The
// temperature is the last secondary packet's, and 0 before the first. Units change on the way:
// 101.325 kPa becomes 101325 Pa, and 0.5 gauss becomes 500 milligauss.
void QX_ExternalAHRS_VectorNav::feed_sensors(const MainPacket& packet) const
{
    const float temperature = _secondary.temperature;
    if (QX_Baro* baro = QX_Baro::get_singleton()) {
        baro->handle_external({.instance = 0, .pressure_pa = packet.pressure_kpa * 1000, .temperature = temperature});
    }
    if (Compass* compass = QX::compass()) {
        compass->handle_external({.field = packet.field_gauss * 1000.0f});
    }
    if (QX_InertialSensor* imu = QX_InertialSensor::get_singleton()) {
        imu->handle_external({.accel = packet.accel, .gyro = packet.gyro, .temperature = temperature});
    }
}

void QX_ExternalAHRS_VectorNav::feed_gnss(const SecondaryPacket& packet) const
{
    QX_GPS* gps = QX_GPS::get_singleton();
    if (gps == nullptr) {
        return;
    }
    // A time of 1,209,600,500 ms is week 2 and 500 ms into it. The largest 64-bit count of
    // nanoseconds is about 30,500 weeks, so the week fits its 16 bits.
    const uint64_t gps_time_ms = packet.gps_time_ns / NS_PER_MS;
    const Location location = packet.position.location();
    gps->handle_external({
        .gps_week = static_cast<uint16_t>(gps_time_ms / MS_PER_WEEK),
        .time_of_week_ms = static_cast<uint32_t>(gps_time_ms % MS_PER_WEEK),
        .fix_type = packet.fix_type,
        .satellites = packet.satellites,
        .horizontal_accuracy_m = _main.position_uncertainty_m,
        .vertical_accuracy_m = _main.position_uncertainty_m,
        .speed_accuracy_mps = _main.velocity_uncertainty_ms,
        .hdop = packet.hdop,
        .vdop = packet.vdop,
        .longitude = location.lng,
        .latitude = location.lat,
        .altitude_cm = location.alt,
        .velocity = packet.velocity_ms,
    });
}

// The stamps are never cleared, so this stays true once a packet of each kind has been taken, even
// if the unit falls silent.
bool QX_ExternalAHRS_VectorNav::initialised() const
{
    WITH_SEMAPHORE(_state.semaphore);
    return _last_main_ms && _last_secondary_ms;
}

// Calls initialised with the semaphore held, so the semaphore must allow nesting. That call comes
// first because the stamps may be dereferenced only once they are set. The clock is read under the
// lock that guards the stamps, so none is later than now_ms and the unsigned subtraction cannot
// wrap.
bool QX_ExternalAHRS_VectorNav::healthy() const
{
    WITH_SEMAPHORE(_state.semaphore);
    const uint64_t now_ms = QX_HAL::millis64();
    return initialised() && now_ms - *_last_main_ms < MAIN_TIMEOUT_MS &&
           now_ms - *_last_secondary_ms < SECONDARY_TIMEOUT_MS;
}

// Health comes first, since the fix types of a silent unit are stale. The texts are literals, so
// they outlive the lock.
const char* QX_ExternalAHRS_VectorNav::pre_arm_failure() const
{
    WITH_SEMAPHORE(_state.semaphore);
    if (!healthy()) {
        return "VectorNav unhealthy";
    }
    if (_secondary.fix_type < FIX_3D) {
        return "VectorNav no GPS1 lock";
    }
    return _secondary.second_receiver_fix_type < FIX_3D ? "VectorNav no GPS2 lock" : nullptr;
}

// Attitude and the vertical flags need only fresh streams; the horizontal ones also need a 3D fix
// from the first receiver.
nav_filter_status QX_ExternalAHRS_VectorNav::get_filter_status() const
{
    WITH_SEMAPHORE(_state.semaphore);
    const bool solving = healthy();
    const bool navigating = solving && _secondary.fix_type >= FIX_3D;
    return {
        .attitude = solving,
        .velocity_horiz = navigating,
        .velocity_vert = solving,
        .pos_horiz_rel = navigating,
        .pos_horiz_abs = navigating,
        .pos_vert_abs = solving,
        .pred_pos_horiz_rel = navigating,
        .pred_pos_horiz_abs = navigating,
        .gps_position_in_use = navigating,
        .initialised = initialised(),
    };
}

// Sends nothing before the first main packet. The levels are copied under the semaphore, which is
// released before the message goes out. An uncertainty of 0.25 m/s is shown as 0.25 / 5 = 0.05.
void QX_ExternalAHRS_VectorNav::send_status_report(mavlink_channel_t channel) const
{
    ekf::InnovationLevels levels;
    {
        WITH_SEMAPHORE(_state.semaphore);
        if (!_last_main_ms) {
            return;
        }
        levels.velocity = _main.velocity_uncertainty_ms / UNCERTAINTY_GATE;
        levels.position = levels.height = _main.position_uncertainty_m / UNCERTAINTY_GATE;
    }
    ekf::send_status_report(channel, get_filter_status(), levels, 0);
}
