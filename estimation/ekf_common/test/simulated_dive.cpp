/*
 * Moves a simulated vehicle one inertial sample at a time and writes what its sensors would read
 * into the DAL snapshot. The constructor describes the fitted sensors there; each `step` then
 * advances the clock, moves the vehicle and refreshes the sensors that are due. The motion is kept
 * as a short history of true states, and a delayed sensor reads an older entry of it through
 * `truth_before`. Noise comes from one seeded generator, so the order of the draws is part of what
 * makes a run repeatable. `WorstErrors` compares an estimate with the truth.
 */
#include "estimation/ekf_common/test/simulated_dive.h"

#include <algorithm>

namespace test {
namespace {

// The age of the truth that a reading shows. Keep these under a second, which is as far back as
// the history reaches.
constexpr Duration DEPTH_DELAY = 60ms;
constexpr Duration COMPASS_DELAY = 60ms;
constexpr Duration GPS_DELAY = 120ms;
constexpr Duration BEACON_INTERVAL = 25ms;

// Corners of a rectangle, 50 m north to south and 40 m east to west, around START.
constexpr Vector3d BEACONS[] = {{25, 20, 0}, {25, -20, 0}, {-25, -20, 0}, {-25, 20, 0}};

} // namespace

SimulatedDive::SimulatedDive(const Equipment& equipment) : _equipment(equipment)
{
    QX_DAL::Snapshot& f = frame();
    // The snapshot belongs to the DAL and outlives this object, so it is cleared first; otherwise
    // sensors of an earlier simulation would remain fitted.
    f = {};
    f.vehicle = {.home = START,
                 .eas2tas = 1,
                 .available_memory = 262144,
                 .vehicle_class = 4,
                 .ahrs_has_compass = equipment.compasses > 0,
                 .airspeed_sensor_enabled = equipment.airspeed};
    f.ins.loop_rate_hz = equipment.loop_rate_hz;
    f.ins.loop_delta_t_s = 1.0f / equipment.loop_rate_hz;
    f.ins.gyro_count = f.ins.accel_count = equipment.imus;
    for (uint8_t i = 0; i < equipment.imus; i++) {
        f.ins.instances[i] = {.use_accel = true, .use_gyro = true, .has_delta_velocity = true, .has_delta_angle = true};
    }
    f.baro = {.count = 1, .instances = {{{.healthy = true}}}};
    f.compass = {.count = equipment.compasses, .num_enabled = equipment.compasses, .is_consistent = true};
    for (uint8_t i = 0; i < equipment.compasses; i++) {
        f.compass.instances[i] = {.use_for_yaw = true, .healthy = true};
    }

    // Like the real front end, this knows the lag of a receiver that is not fitted.
    f.gps.instances[0].has_lag = true;
    if (equipment.gps) {
        f.gps.count = 1;
        // This replaces the whole instance, so `has_lag` has to be set again here.
        f.gps.instances[0] = {.status = QX_DAL_GPS::FIX_3D,
                              .num_sats = 12,
                              .hdop = 90,
                              .lag_s = std::chrono::duration<float>(GPS_DELAY).count(),
                              .speed_accuracy_ms = 0.2f,
                              .horizontal_accuracy_m = 0.5f,
                              .vertical_accuracy_m = 0.8f,
                              .yaw_accuracy_deg = 1,
                              .has_vertical_velocity = true,
                              .has_lag = true,
                              .has_speed_accuracy = true,
                              .has_horizontal_accuracy = true,
                              .has_vertical_accuracy = true};
    }
    if (equipment.rangefinder) {
        f.rangefinder = {.ground_clearance_cm = 10, .max_distance_cm = 3000, .count = 1};
        f.rangefinder->instances[0] = {.facing = QX_DAL_RangeFinder::DOWNWARD,
                                       .status_value = QX_DAL_RangeFinder::STATUS_GOOD};
    }
    if (equipment.airspeed) {
        f.airspeed = {.count = 1, .instances = {{{.healthy = true, .use = true}}}};
    }
    if (equipment.beacons) {
        f.beacon = {.beacon_count = std::size(BEACONS),
                    .is_enabled = true,
                    .has_vehicle_position = true,
                    .has_origin = true,
                    .vehicle_accuracy_m = 0.5f,
                    .origin = START};
    }
    if (equipment.visual_odom) {
        f.visualodom = {.delay_ms = 20, .is_healthy = true, .is_enabled = true};
    }
}

void SimulatedDive::place(const Vector3d& euler_deg, const Vector3d& position_m)
{
    // The old history goes too, so that delayed sensors do not report the place the vehicle was
    // moved from.
    _history = {{.position = position_m}};
    _history.back().attitude.from_euler(radians(euler_deg.x), radians(euler_deg.y), radians(euler_deg.z));
}

void SimulatedDive::set_armed(bool armed)
{
    frame().vehicle.armed = armed;
    // Also stored on disarming, which does no harm: `step` reports zero flying time while
    // disarmed.
    _armed_at = _time;
}

const Truth& SimulatedDive::truth_before(Duration delay) const
{
    // Counts whole samples back from the newest: at 200 Hz a delay of 120 ms is 24 entries. Early
    // in a run, when the history is shorter than that, the oldest entry is returned.
    return _history[_history.size() - 1 - std::min<size_t>(delay / sample_time(), _history.size() - 1)];
}

Vector3d SimulatedDive::noise3(double deviation)
{
    // Braces fix the order of the three draws from left to right; plain function arguments would
    // leave it to the compiler and the noise could differ between builds.
    return {noise(deviation), noise(deviation), noise(deviation)};
}

void SimulatedDive::step()
{
    // Time advances before anything is sensed, since readings are stamped with it, and `move`
    // comes before the sensors so that they see the new truth.
    _time += sample_time();
    jump_to(_time);
    frame().time_us = _time.count();
    frame().vehicle.time_flying_ms = frame().vehicle.armed ? (_time - _armed_at) / 1ms : 0;

    move(std::chrono::duration<double>(sample_time()).count());
    if (every(100ms)) {
        sense_depth_and_field();
        sense_surroundings();
    }
    if (every(BEACON_INTERVAL) && frame().beacon) {
        sense_beacon(*frame().beacon);
    }
    if (every(200ms) && _equipment.gps && gps_reports) {
        sense_gps();
    }
}

void SimulatedDive::move(double dt_s)
{
    constexpr double RESPONSE_TIME_S = 0.5;
    Truth next = truth();
    Vector3d accel = (target_velocity_ms - next.velocity) / RESPONSE_TIME_S;
    // Shortens the acceleration to the limit and keeps its direction. From rest toward 1 m/s the
    // wish is 2 m/s²; with a limit of 0.3 the factor is 0.15. Below the limit the factor is 1.
    accel *= max_accel_mss / std::max(accel.length(), max_accel_mss);

    // The velocity increment builds up while the body turns, so the specific force is resolved in
    // the attitude halfway through the sample.
    QuaternionD midway = next.attitude;
    midway.rotate(body_rate_rads * (dt_s / 2));
    next.attitude.rotate(body_rate_rads * dt_s);
    next.attitude.normalize();
    next.body_rate = body_rate_rads;
    // Uses the velocity from before this sample plus half the gain, which is exact for constant
    // acceleration, so it must precede the velocity update.
    next.position += (next.velocity + accel * (dt_s / 2)) * dt_s;
    next.velocity += accel * dt_s;
    _history.push_back(next);
    // Keeps one second of samples, whatever the loop rate.
    if (_history.size() > _equipment.loop_rate_hz) {
        _history.pop_front();
    }

    // An accelerometer feels the acceleration less gravity. With down positive, a level vehicle at
    // rest reads -GRAVITY_MSS on its z axis.
    const Vector3d specific_force = midway.inverse() * (accel - Vector3d(0, 0, GRAVITY_MSS));
    for (uint8_t i = 0; i < _equipment.imus; i++) {
        QX_DAL_InertialSensor::Instance& imu = frame().ins.instances[i];
        imu.delta_angle_rad = ((body_rate_rads + errors.gyro_rads[i] + noise3(0.002)) * dt_s).to_float();
        imu.delta_velocity_ms = ((specific_force + errors.accel_mss[i] + noise3(0.03)) * dt_s).to_float();
        imu.delta_angle_dt_s = imu.delta_velocity_dt_s = float(dt_s);
        frame().ins.update_filtered(i);
    }
}

void SimulatedDive::sense_depth_and_field()
{
    QX_DAL_Baro::Instance& depth_sensor = frame().baro.instances[0];
    // Altitude is positive upward and position.z downward, hence the sign: 5 m down gives -5. The
    // time stamp below is that of arrival, so the delay shows in the value alone.
    depth_sensor.altitude_m = float(-(truth_before(DEPTH_DELAY).position.z + errors.depth_m + noise(0.01)));
    depth_sensor.last_update_ms = now_ms();

    const Vector3d field = truth_before(COMPASS_DELAY).attitude.inverse() * earth_field_gauss;
    for (uint8_t i = 0; i < _equipment.compasses; i++) {
        QX_DAL_Compass::Instance& compass = frame().compass.instances[i];
        compass.field_mgauss = ((field + errors.compass_gauss[i] + noise3(0.003)) * 1000).to_float();
        compass.last_update_us = QX::dal().micros();
    }
}

void SimulatedDive::sense_gps()
{
    const Truth& then = truth_before(GPS_DELAY);
    const Vector3d position = then.position + errors.gps_m + noise3(0.15);
    Location location = START;
    location.offset(position.x, position.y);

    QX_DAL_GPS::Instance& gps = frame().gps.instances[0];
    gps.lat = location.lat;
    gps.lng = location.lng;
    // Centimetres, positive upward: 5 m below START gives 1200 - 500 = 700.
    gps.alt_cm = START.alt - int32_t(100 * position.z);
    gps.velocity_ms = (then.velocity + noise3(0.05)).to_float();
    gps.last_message_time_ms = now_ms();
    gps.has_yaw = gps_reports_yaw;
    gps.yaw_deg = float(wrap_360(degrees(then.attitude.get_euler_yaw()) + noise(0.5)));
    // Unlike the message time, this is the moment the yaw was true, 120 ms ago.
    gps.yaw_time_ms = now_ms() - GPS_DELAY / 1ms;
}

void SimulatedDive::sense_surroundings()
{
    QX_DAL::Snapshot& f = frame();
    if (f.rangefinder) {
        f.rangefinder->instances[0].range_cm = saturate_cast<uint16_t>(100 * (range_at(truth()) + noise(0.02)));
    }
    if (f.airspeed) {
        // The sensor feels motion relative to the water, so a vehicle drifting with the current
        // reads about zero however fast it moves over the ground.
        const Vector3d through_fluid = truth_before(100ms).velocity - Vector3d(current_ms, 0);
        f.airspeed->instances[0].airspeed_ms = float(through_fluid.length() + noise(0.2));
        f.airspeed->instances[0].last_update_ms = now_ms();
    }
}

/// The beacons answer in turn.
void SimulatedDive::sense_beacon(QX_DAL_Beacon& beacons)
{
    // Four turns of 25 ms bring each beacon round every 100 ms. At 6.025 s the count is 241, and
    // 241 % 4 picks beacon 1.
    const size_t i = _time / BEACON_INTERVAL % std::size(BEACONS);
    const Vector3d position = truth_before(50ms).position;
    // The error shifts the reported beacons and the reported vehicle alike, while the distance
    // below comes from the true places. The ranges therefore stay consistent within the shifted
    // frame.
    const Vector3d frame_error(errors.beacon_frame_m, 0);
    beacons.vehicle_position_m = (position + frame_error).to_float();
    beacons.instances[i] = {.last_update_ms = now_ms(),
                            .position_m = (BEACONS[i] + frame_error).to_float(),
                            .distance_m = float((BEACONS[i] - position).length() + noise(0.1)),
                            .healthy = true};
}

double SimulatedDive::range_at(const Truth& then) const
{
    // Distance along the body's z axis to flat terrain. The matrix element is the cosine of the
    // tilt, so 15 m of clearance at 60° of roll reads 30 m. The tilt must stay under 90°.
    return (terrain_down_m - then.position.z) / then.attitude.rotation_matrix()[2][2];
}

Vector2d SimulatedDive::flow_at(const Truth& then) const
{
    const Vector3d velocity = then.body_velocity();
    // Forward motion shows as negative flow about y: 1 m/s ahead at a range of 10 m gives (0,
    // -0.1).
    return Vector2d(velocity.y, -velocity.x) / range_at(then);
}

void WorstErrors::add(const Truth& truth, const Quaternion& attitude, const Vector3f& velocity,
                      const Vector3f& position)
{
    const auto keep_worst = [](double& worst, double error) {
        // Written so that a NaN error fails the comparison and is stored, after which the first
        // test keeps it. A later good sample cannot hide it, and a less-than check on the result
        // fails.
        if (!std::isnan(worst) && !(std::fabs(error) <= worst)) {
            worst = std::fabs(error);
        }
    };
    Vector3d in_earth_axes;
    (attitude.to_double() * truth.attitude.inverse()).to_axis_angle(in_earth_axes);
    keep_worst(tilt_deg, degrees(in_earth_axes.xy().length()));
    keep_worst(heading_deg, degrees(in_earth_axes.z));
    keep_worst(depth_m, position.z - truth.position.z);
    keep_worst(position_m, (position.to_double() - truth.position).xy().length());
    keep_worst(velocity_ms, (velocity.to_double() - truth.velocity).length());
}

} // namespace test
