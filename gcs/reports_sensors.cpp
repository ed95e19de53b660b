#include "core/math/scalar.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs_mavlink.h"
#include "gcs/reports.h"
#include "gcs/telemetry.h"
#include "mavlink/enums/mav_sensor_orientation.h"
#include "mavlink/messages/distance_sensor.h"
#include "mavlink/messages/optical_flow.h"
#include "mavlink/messages/rangefinder.h"
#include "mavlink/messages/raw_imu.h"
#include "mavlink/messages/rpm.h"
#include "mavlink/messages/scaled_imu.h"
#include "mavlink/messages/scaled_imu2.h"
#include "mavlink/messages/scaled_imu3.h"
#include "mavlink/messages/scaled_pressure.h"
#include "mavlink/messages/scaled_pressure2.h"
#include "mavlink/messages/scaled_pressure3.h"
#include "mavlink/messages/sensor_offsets.h"
#include "mavlink/messages/vibration.h"
#include "platform/hal/system.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/minor/optical_flow.h"
#include "sensors/positioning/minor/rpm.h"
#include "sensors/positioning/proximity/proximity.h"
#include "sensors/positioning/rangefinder/backend.h"

namespace {

// The messages of each family differ in nothing but their id.
constexpr uint32_t SCALED_IMU_IDS[] = {mavlink_scaled_imu_t::ID, mavlink_scaled_imu2_t::ID, mavlink_scaled_imu3_t::ID};
constexpr uint32_t SCALED_PRESSURE_IDS[] = {mavlink_scaled_pressure_t::ID, mavlink_scaled_pressure2_t::ID,
                                            mavlink_scaled_pressure3_t::ID};

constexpr float HPA_PER_PA = 0.01f;

/// The proximity sensor's DISTANCE_SENSOR ids follow those of the rangefinders.
constexpr uint8_t FIRST_SECTOR_ID = RangeFinder::MAX_INSTANCES;
constexpr uint8_t UPWARD_ID = FIRST_SECTOR_ID + QX_Proximity::NUM_SECTORS;

int16_t whole(float value)
{
    return saturate_cast<int16_t>(value);
}

int16_t centidegrees(float celsius)
{
    return whole(celsius * 100);
}

/// Fills in milli-g, mrad/s, milligauss and centidegrees. False when there is neither such an IMU nor such a compass.
template <typename Message>
bool fill_imu_readings(Message& message, uint8_t instance)
{
    const QX_InertialSensor& ins = QX::ins();
    const bool has_imu = instance < ins.get_accel_count();
    if (has_imu) {
        const Vector3f accel = ins.get_accel(instance) * 1000 / GRAVITY_MSS;
        const Vector3f gyro = ins.get_gyro(instance) * 1000;
        message.xacc = whole(accel.x);
        message.yacc = whole(accel.y);
        message.zacc = whole(accel.z);
        message.xgyro = whole(gyro.x);
        message.ygyro = whole(gyro.y);
        message.zgyro = whole(gyro.z);
        message.temperature = centidegrees(ins.get_temperature(instance));
    }
    const Compass* const compass = QX::compass();
    const bool has_compass = compass != nullptr && instance < compass->get_count();
    if (has_compass) {
        const Vector3f& field = compass->get_field(instance);
        message.xmag = whole(field.x);
        message.ymag = whole(field.y);
        message.zmag = whole(field.z);
    }
    return has_imu || has_compass;
}

/// True when the proximity sensor is made of the rangefinders that face this way, and so reports them itself.
bool covered_by_proximity(Rotation orientation)
{
    const QX_Proximity* const proximity = QX::proximity();
    if (proximity == nullptr || proximity->get_type(0) != QX_Proximity::Type::RangeFinder) {
        return false;
    }
    return orientation <= Rotation::YAW_315 || orientation == Rotation::PITCH_90;
}

bool send_proximity_distance(const GCS_MAVLINK& link, uint8_t id, uint8_t orientation, float distance_m)
{
    const QX_Proximity& proximity = *QX::proximity();
    return link.send(mavlink_distance_sensor_t{.time_boot_ms = QX_HAL::millis(),
                                               .min_distance = saturate_cast<uint16_t>(proximity.distance_min() * 100),
                                               .max_distance = saturate_cast<uint16_t>(proximity.distance_max() * 100),
                                               .current_distance = saturate_cast<uint16_t>(distance_m * 100),
                                               .type = MAV_DISTANCE_SENSOR_LASER,
                                               .id = id,
                                               .orientation = orientation});
}

} // namespace

void send_raw_imu(const GCS_MAVLINK& link)
{
    mavlink_raw_imu_t message{.time_usec = QX_HAL::micros64()};
    fill_imu_readings(message, 0);
    link.send(message);
}

void send_scaled_imu(const GCS_MAVLINK& link, uint8_t instance)
{
    mavlink_scaled_imu_t message{.time_boot_ms = QX_HAL::millis()};
    if (fill_imu_readings(message, instance)) {
        send_payload(link.get_chan(), SCALED_IMU_IDS[instance], mavlink::encode(message));
    }
}

void send_scaled_pressure(const GCS_MAVLINK& link, uint8_t instance)
{
    mavlink_scaled_pressure_t message{.time_boot_ms = QX_HAL::millis()};

    const bool has_barometer = instance < QX::baro().num_instances();
    if (has_barometer) {
        message.press_abs = QX::baro().get_pressure(instance) * HPA_PER_PA;
        message.temperature = centidegrees(QX::baro().get_temperature(instance));
    }
    const QX_Airspeed* const speed_sensor = QX::airspeed();
    const bool has_speed_sensor = speed_sensor != nullptr && speed_sensor->enabled(instance);
    if (has_speed_sensor) {
        message.press_diff = speed_sensor->get_differential_pressure(instance) * HPA_PER_PA;
        if (float celsius = 0; speed_sensor->get_temperature(instance, celsius)) {
            const int16_t temperature = centidegrees(celsius);
            message.temperature_press_diff = temperature != 0 ? temperature : int16_t{1}; // 0 would mean "not measured"
        }
    }
    if (has_barometer || has_speed_sensor) {
        send_payload(link.get_chan(), SCALED_PRESSURE_IDS[instance], mavlink::encode(message));
    }
}

void GCS_MAVLINK::send_scaled_pressure3()
{
    send_scaled_pressure(*this, 2);
}

// The offsets seldom change, so they skip most of their turns.
void Telemetry::send_sensor_offsets()
{
    constexpr uint8_t CALLS_PER_MESSAGE = 11;
    if (++_sensor_offsets_calls < CALLS_PER_MESSAGE) {
        return;
    }
    _sensor_offsets_calls = 0;

    const Compass* const compass = QX::compass();
    const Vector3f mag = compass != nullptr ? compass->get_offsets() : Vector3f{};
    const Vector3f gyro = QX::ins().get_gyro_offsets(0);
    const Vector3f accel = QX::ins().get_accel_offsets(0);
    _link.send(mavlink_sensor_offsets_t{.mag_ofs_x = whole(mag.x),
                                        .mag_ofs_y = whole(mag.y),
                                        .mag_ofs_z = whole(mag.z),
                                        .mag_declination = compass != nullptr ? compass->get_declination() : 0,
                                        .raw_press = saturate_cast<int32_t>(QX::baro().get_pressure()),
                                        .raw_temp = centidegrees(QX::baro().get_temperature()),
                                        .gyro_cal_x = gyro.x,
                                        .gyro_cal_y = gyro.y,
                                        .gyro_cal_z = gyro.z,
                                        .accel_cal_x = accel.x,
                                        .accel_cal_y = accel.y,
                                        .accel_cal_z = accel.z});
}

void send_vibration(const GCS_MAVLINK& link)
{
    const QX_InertialSensor& ins = QX::ins();
    const Vector3f levels = ins.get_vibration_levels();
    link.send(mavlink_vibration_t{.time_usec = QX_HAL::micros64(),
                                  .vibration_x = levels.x,
                                  .vibration_y = levels.y,
                                  .vibration_z = levels.z,
                                  .clipping_0 = ins.get_accel_clip_count(0),
                                  .clipping_1 = ins.get_accel_clip_count(1),
                                  .clipping_2 = ins.get_accel_clip_count(2)});
}

void GCS_MAVLINK::send_rangefinder()
{
    const RangeFinder* const sensors = QX::rangefinder();
    if (const auto* const downward = sensors != nullptr ? sensors->find_instance(Rotation::PITCH_270) : nullptr) {
        send(mavlink_rangefinder_t{.distance = downward->distance_cm() * 0.01f,
                                   .voltage = downward->voltage_mv() * 0.001f});
    }
}

bool send_rangefinder_distances(const GCS_MAVLINK& link)
{
    const RangeFinder* const sensors = QX::rangefinder();
    for (uint8_t slot = 0; sensors != nullptr && slot < RangeFinder::MAX_INSTANCES; slot++) {
        const QX_RangeFinder_Backend* const sensor = sensors->get_backend(slot);
        if (sensor == nullptr || !sensor->has_data() || covered_by_proximity(sensor->orientation())) {
            continue;
        }
        if (!link.send(mavlink_distance_sensor_t{.time_boot_ms = QX_HAL::millis(),
                                                 .min_distance = saturate_cast<uint16_t>(sensor->min_distance_cm()),
                                                 .max_distance = saturate_cast<uint16_t>(sensor->max_distance_cm()),
                                                 .current_distance = sensor->distance_cm(),
                                                 .type = static_cast<uint8_t>(sensor->get_mav_distance_sensor_type()),
                                                 .id = slot,
                                                 .orientation = static_cast<uint8_t>(sensor->orientation())})) {
            return false;
        }
    }
    return true;
}

// A sector that has had a distance goes on being reported, so that the ground station sees it clear again.
void Telemetry::send_proximity()
{
    const QX_Proximity* const proximity = QX::proximity();
    if (proximity == nullptr || proximity->get_status() != QX_Proximity::Status::Good) {
        return;
    }
    if (QX_Proximity::Proximity_Distance_Array sectors; proximity->get_horizontal_distances(sectors)) {
        _proximity_sectors_seen |= sectors.valid_mask;
        for (uint8_t i = 0; i < QX_Proximity::NUM_SECTORS; i++) {
            if ((_proximity_sectors_seen >> i & 1) != 0 &&
                !send_proximity_distance(_link, FIRST_SECTOR_ID + i, sectors.orientation[i], sectors.distance[i])) {
                return;
            }
        }
    }
    if (float upward_m = 0; proximity->get_upward_distance(upward_m)) {
        send_proximity_distance(_link, UPWARD_ID, MAV_SENSOR_ROTATION_PITCH_90, upward_m);
    }
}

void send_optical_flow(const GCS_MAVLINK& link)
{
    const OpticalFlow* const sensor = QX::opticalflow();
    if (sensor == nullptr || !sensor->active()) {
        return;
    }
    const OpticalFlow::Reading reading = sensor->reading();
    const Vector2f compensated = reading.flow_rate_rads - reading.body_rate_rads;
    float height_m = 0;
    const bool has_height = QX::ahrs().get_hagl(height_m);
    link.send(mavlink_optical_flow_t{.time_usec = QX_HAL::micros64(),
                                     .sensor_id = reading.sensor_id,
                                     .flow_x = whole(reading.flow_rate_rads.x),
                                     .flow_y = whole(reading.flow_rate_rads.y),
                                     .flow_comp_m_x = compensated.x,
                                     .flow_comp_m_y = compensated.y,
                                     .quality = reading.quality,
                                     .ground_distance = has_height ? height_m : 0,
                                     .flow_rate_x = reading.flow_rate_rads.x,
                                     .flow_rate_y = reading.flow_rate_rads.y});
}

void send_rpm(const GCS_MAVLINK& link)
{
    const QX_RPM* const sensors = QX::rpm();
    if (sensors == nullptr || !(sensors->enabled(0) || sensors->enabled(1))) {
        return;
    }
    mavlink_rpm_t message{.rpm1 = -1, .rpm2 = -1};
    sensors->get_rpm(0, message.rpm1);
    sensors->get_rpm(1, message.rpm2);
    link.send(message);
}
