/*
 * Copies the state of the running vehicle and its sensors into the filters' snapshot once per
 * inertial sample, then hands the filled frame to the replay log. start_frame() is the entry: it
 * compares the sample's time stamp with that of the last frame, and either joins the current frame
 * or refills it through the overloaded read() functions. init_sensors() runs before the first
 * refill and settles which optional sensors exist; later frames rely on that choice. The remaining
 * methods deal with the live front ends and the clock directly, outside the frame.
 */
#include "estimation/dal/live_feed.h"

#include "estimation/ahrs/ahrs.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/minor/beacon.h"
#include "sensors/positioning/minor/optical_flow.h"
#include "sensors/positioning/minor/wheel_encoder.h"
#include "sensors/positioning/rangefinder/backend.h"
#include "sensors/positioning/visual_odometry/visual_odometry.h"
#include "vehicle/vehicle.h"

#include <algorithm>

// The front ends' counts and primaries go into the frame unchecked.
static_assert(QX_DAL_InertialSensor::MAX_INSTANCES == QX_InertialSensor::MAX_INSTANCES);
static_assert(QX_DAL_Baro::MAX_INSTANCES == QX_Baro::MAX_INSTANCES);
static_assert(QX_DAL_GPS::MAX_INSTANCES == QX_GPS::MAX_INSTANCES);
static_assert(QX_DAL_Airspeed::MAX_INSTANCES == QX_Airspeed::MAX_SENSORS);
static_assert(QX_DAL_Compass::MAX_INSTANCES == Compass::MAX_INSTANCES);
static_assert(QX_DAL_RangeFinder::MAX_INSTANCES == RangeFinder::MAX_INSTANCES);

namespace {

// The sensor flags are worked out anew for each frame, unlike the optional sensors that
// init_sensors() fixes. An airspeed sensor can therefore be present in the frame while
// airspeed_sensor_enabled is false.
void read(const QX_AHRS& ahrs, QX_DAL::VehicleState& frame)
{
    const QX_Vehicle* vehicle = QX::vehicle();
    frame.time_flying_ms = vehicle != nullptr ? vehicle->get_time_flying_ms() : 0;
    frame.armed = hal.util->get_soft_armed();
    frame.available_memory = hal.util->available_memory();
    frame.home = ahrs.get_home();
    frame.eas2tas = ahrs.get_EAS2TAS();
    frame.trim_rad = ahrs.get_trim();
    frame.rotation_vehicle_body_to_autopilot_body = ahrs.get_rotation_vehicle_body_to_autopilot_body();
    frame.vehicle_class = uint8_t(ahrs.get_vehicle_class());
    // Only the presence is kept, not the pointer: QX_DAL::get_compass() turns it into the address
    // of the frame's own copy, or null.
    frame.ahrs_has_compass = ahrs.get_compass() != nullptr;
    frame.fly_forward = ahrs.assume_forward_flight();
    frame.opticalflow_enabled = QX::opticalflow() != nullptr && QX::opticalflow()->enabled();
    frame.wheelencoder_enabled = QX::wheelencoder() != nullptr && QX::wheelencoder()->num_sensors() > 0;
    frame.airspeed_sensor_enabled = QX::airspeed() != nullptr && QX::airspeed()->usable();
    frame.takeoff_expected = ahrs.takeoff_expected();
    frame.touchdown_expected = ahrs.touchdown_expected();
}

void read(const QX_InertialSensor& ins, QX_DAL_InertialSensor& frame)
{
    frame.loop_rate_hz = ins.get_loop_rate_hz();
    frame.loop_delta_t_s = ins.get_loop_delta_t();
    frame.primary_gyro = ins.get_primary_gyro();
    frame.primary_accel = ins.get_primary_accel();
    frame.gyro_count = ins.get_gyro_count();
    frame.accel_count = ins.get_accel_count();

    for (uint8_t i = 0; i < frame.MAX_INSTANCES; i++) {
        QX_DAL_InertialSensor::Instance& imu = frame.instances[i];
        imu.use_accel = ins.use_accel(i);
        // The delta velocity and its flag are refreshed only for an accelerometer in use.
        // Otherwise this loop leaves both as they were, so use_accel has to be tested before
        // has_delta_velocity. The gyro below follows the same rule.
        if (imu.use_accel) {
            imu.has_delta_velocity = ins.get_delta_velocity(i, imu.delta_velocity_ms, imu.delta_velocity_dt_s);
        }
        imu.use_gyro = ins.use_gyro(i);
        if (imu.use_gyro) {
            imu.has_delta_angle = ins.get_delta_angle(i, imu.delta_angle_rad, imu.delta_angle_dt_s);
        }
        imu.pos_offset_m = ins.get_imu_pos_offset(i);
        // Gets nothing but the slot number, so it can work only from what the frame already holds;
        // hence its place after the fields of the slot.
        frame.update_filtered(i);
    }
}

// Entries from count upwards are not rewritten, so a reader must stop at count. The initialisers
// are positional, with time before altitude; the airspeed instances take the value before the
// time.
void read(const QX_Baro& baro, QX_DAL_Baro& frame)
{
    frame.primary = baro.get_primary();
    frame.count = baro.num_instances();
    for (uint8_t i = 0; i < frame.count; i++) {
        frame.instances[i] = {baro.get_last_update(i), baro.get_altitude(i), baro.healthy(i)};
    }
}

void read(const QX_Airspeed& airspeed, QX_DAL_Airspeed& frame)
{
    frame.primary = airspeed.get_primary();
    frame.count = airspeed.get_num_sensors();
    // Visits every slot and not just the first count; the assertion on MAX_SENSORS keeps i within
    // the front end's range.
    for (uint8_t i = 0; i < frame.MAX_INSTANCES; i++) {
        frame.instances[i] = {airspeed.get_airspeed(i), airspeed.last_update_ms(i), airspeed.healthy(i),
                              airspeed.use(i)};
    }
}

// Takes no lock itself. The frame overload below calls it with the receiver semaphore held across
// all slots, so that count, primary and fixes belong together.
void read(const QX_GPS& gps, uint8_t slot, QX_DAL_GPS::Instance& fix)
{
    const Location location = gps.location(slot);
    fix.lat = location.lat;
    fix.lng = location.lng;
    fix.alt_cm = location.alt;
    fix.status = uint8_t(gps.status(slot));
    fix.num_sats = gps.num_sats(slot);
    fix.hdop = gps.get_hdop(slot);
    fix.last_message_time_ms = gps.last_message_time_ms(slot);
    fix.velocity_ms = gps.velocity(slot);
    fix.antenna_offset_m = gps.get_antenna_offset(slot);
    fix.has_vertical_velocity = gps.have_vertical_velocity(slot);
    // These five calls return whether the receiver reports a quantity and hand the quantity back
    // by reference, so a value means something only beside its has_ flag.
    fix.has_lag = gps.get_lag(slot, fix.lag_s);
    fix.has_speed_accuracy = gps.speed_accuracy(slot, fix.speed_accuracy_ms);
    fix.has_horizontal_accuracy = gps.horizontal_accuracy(slot, fix.horizontal_accuracy_m);
    fix.has_vertical_accuracy = gps.vertical_accuracy(slot, fix.vertical_accuracy_m);
    fix.has_yaw = gps.gps_yaw_deg(slot, fix.yaw_deg, fix.yaw_accuracy_deg, fix.yaw_time_ms);
}

void read(const QX_GPS& gps, QX_DAL_GPS& frame)
{
    WITH_SEMAPHORE(gps.get_semaphore()); // some receivers deliver on other threads
    frame.count = gps.num_sensors();
    frame.primary = gps.primary_sensor();
    for (uint8_t slot = 0; slot < frame.MAX_INSTANCES; slot++) {
        read(gps, slot, frame.instances[slot]);
    }
}

void read(const Compass& compass, QX_DAL_Compass& frame)
{
    frame.declination_rad = compass.get_declination();
    frame.count = compass.get_count();
    frame.num_enabled = compass.get_num_enabled();
    frame.first_usable = compass.get_first_usable();
    frame.auto_declination = compass.auto_declination_enabled();
    frame.is_consistent = compass.consistent();
    for (uint8_t slot = 0; slot < frame.count; slot++) {
        frame.instances[slot] = {
            .last_update_us = compass.last_update_usec(slot),
            .offsets_mgauss = compass.get_offsets(slot),
            .field_mgauss = compass.get_field(slot),
            .use_for_yaw = compass.use_for_yaw(slot),
            .healthy = compass.healthy(slot),
            .has_scale_factor = compass.have_scale_factor(slot),
        };
    }
}

void read(const RangeFinder& rangefinder, QX_DAL_RangeFinder& frame)
{
    frame.ground_clearance_cm = rangefinder.ground_clearance_cm_orient(frame.DOWNWARD);
    frame.max_distance_cm = rangefinder.max_distance_cm_orient(frame.DOWNWARD);

    frame.instances = {}; // a sensor that has been switched off must not leave its last range behind
    // The count is the one taken at the first frame. With a count of 3 and no backend at 1, slot 0
    // is filled and slots 1 and 2 stay at their defaults, because the loop ends at the first gap.
    for (uint8_t i = 0; i < frame.count; i++) {
        const QX_RangeFinder_Backend* sensor = rangefinder.get_backend(i);
        if (sensor == nullptr) {
            break;
        }
        frame.instances[i] = {sensor->get_pos_offset(), sensor->distance_cm(), sensor->orientation(),
                              uint8_t(sensor->status())};
    }
}

// Leaves beacon_count alone, since init_sensors() has set it. Enablement is read afresh, so
// beacons switched off in flight show as disabled while their object stays in the frame.
void read(const QX_Beacon& beacons, QX_DAL_Beacon& frame)
{
    frame.is_enabled = beacons.enabled();
    frame.has_vehicle_position = beacons.get_vehicle_position_ned(frame.vehicle_position_m, frame.vehicle_accuracy_m);
    frame.has_origin = beacons.get_origin(frame.origin);
    for (uint8_t i = 0; i < frame.MAX_INSTANCES; i++) {
        frame.instances[i] = {beacons.beacon_last_update_ms(i), beacons.beacon_position(i), beacons.beacon_distance(i),
                              beacons.beacon_healthy(i)};
    }
}

void read(const QX_VisualOdom& odometry, QX_DAL_VisualOdom& frame)
{
    frame = {odometry.get_pos_offset(), odometry.get_delay_ms(), odometry.healthy(), odometry.enabled()};
}

/// The first frame settles which of the optional sensors the filters will see.
void init_sensors(QX_DAL::Snapshot& frame)
{
    if (QX::airspeed() != nullptr && QX::airspeed()->get_num_sensors() > 0) {
        frame.airspeed.emplace();
    }
    if (const RangeFinder* rangefinder = QX::rangefinder(); rangefinder != nullptr && rangefinder->num_sensors() > 0) {
        frame.rangefinder.emplace().count = rangefinder->num_sensors();
    }
    if (const QX_Beacon* beacons = QX::beacon(); beacons != nullptr && beacons->enabled()) {
        // No assertion ties the two beacon limits together, as is done for other sensors, so the
        // count is cut to what the frame can hold.
        frame.beacon.emplace().beacon_count = std::min(beacons->count(), QX_DAL_Beacon::MAX_INSTANCES);
    }
    if (const QX_VisualOdom* odometry = QX::visualodom(); odometry != nullptr && odometry->enabled()) {
        frame.visualodom.emplace();
    }
}

} // namespace

void QX_DAL_LiveFeed::start_frame(QX_DAL::FrameType type, QX_DAL::Snapshot& frame)
{
    const uint32_t sample_time_us = QX::ins().get_last_update_usec();
    // An empty optional equals no number, so the first call goes on to fill the frame even if the
    // sample is stamped 0. Afterwards, calls at stamp 5000 share one frame and the first call at
    // 7500 refills it. Only equality counts, so a wrapped stamp is simply a new one.
    if (sample_time_us == _sample_time_us) {
        _log.join_frame(type);
        return;
    }
    // Has to come before the stamp is stored, since an empty stamp is the only sign of the first
    // frame.
    if (!_sample_time_us) {
        init_sensors(frame);
    }
    _sample_time_us = sample_time_us;

    // This is the clock at the moment of reading, not the stamp of the inertial sample, and it
    // stays the filters' time until the next refill.
    frame.time_us = QX_HAL::micros64();
    read(_ahrs, frame.vehicle);
    read(QX::ins(), frame.ins);
    read(QX::baro(), frame.baro);
    read(QX::gps(), frame.gps);
    // Without a compass the frame's compass part is left as it is; ahrs_has_compass tells the
    // filters whether to use it.
    if (const Compass* compass = QX::compass()) {
        read(*compass, frame.compass);
    }
    // The front end pointers of the optional sensors are not tested again here or below: an
    // engaged optional means that init_sensors() found the front end.
    if (frame.airspeed) {
        read(*QX::airspeed(), *frame.airspeed);
    }
    if (frame.rangefinder) {
        read(*QX::rangefinder(), *frame.rangefinder);
    }
    if (frame.beacon) {
        read(*QX::beacon(), *frame.beacon);
    }
    if (frame.visualodom) {
        read(*QX::visualodom(), *frame.visualodom);
    }
    // Comes last, as the log must record exactly the values the filters are about to use.
    _log.start_frame(type, frame);
}

// Measures against the live clock, which a replay cannot repeat, so the answer itself goes to the
// log. note_lateness() is the left operand and therefore runs whether or not the filter is late.
bool QX_DAL_LiveFeed::ekf_low_time_remaining(QX_DAL::EKFType filter, uint8_t core)
{
    constexpr float SHARE_OF_LOOP = 0.33f;
    const QX_InertialSensor& ins = QX::ins();
    // Subtracts before converting to float: near 1,000,000,000 microseconds a float moves in steps
    // of 64, too coarse for the difference of two such times.
    const float elapsed_s = float(QX_HAL::micros() - ins.get_last_update_usec()) * 1e-6f;
    // For a loop period of 0.0025 s the limit is 0.000825 s: 900 microseconds after the sample is
    // late, 800 is not.
    const bool late = elapsed_s > SHARE_OF_LOOP * ins.get_loop_delta_t();

    // A delay that cannot be recorded is not taken, or a replay would differ.
    return _log.note_lateness(filter, core, late) && late;
}

void QX_DAL_LiveFeed::set_takeoff_expected()
{
    _ahrs.set_takeoff_expected(true);
}

void QX_DAL_LiveFeed::update_baro_calibration()
{
    QX::baro().update_calibration();
}

// Requires a visual odometry front end, as the pointer is used as it comes.
void QX_DAL_LiveFeed::align_visual_odometry(bool align_xy, bool align_z)
{
    QX::visualodom()->align_position_to_ahrs(align_xy, align_z);
}

// Asks the live front end about the given orientation, while the frame carries only the downward
// figure. Like max_distance_cm(), it needs a range finder front end to exist.
int16_t QX_DAL_LiveFeed::ground_clearance_cm(Rotation orientation) const
{
    return QX::rangefinder()->ground_clearance_cm_orient(orientation);
}

int16_t QX_DAL_LiveFeed::max_distance_cm(Rotation orientation) const
{
    return QX::rangefinder()->max_distance_cm_orient(orientation);
}
