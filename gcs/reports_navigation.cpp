/*
 * Builds the navigation telemetry from the attitude and position estimates, the airspeed sensor,
 * GPS and the mission, converting to the units of each MAVLink message. Altitudes in
 * GLOBAL_POSITION_INT and VFR_HUD come from a location cached in Telemetry, which their senders
 * refresh first so that the altitude helpers read a current value. The other senders fetch what
 * they need directly, and several send nothing while their source has no estimate.
 */
#include "control/mission/mission.h"
#include "core/math/quaternion.h"
#include "core/math/scalar.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/reports.h"
#include "gcs/services.h"
#include "mavlink/messages/ahrs.h"
#include "mavlink/messages/ahrs2.h"
#include "mavlink/messages/attitude.h"
#include "mavlink/messages/attitude_quaternion.h"
#include "mavlink/messages/global_position_int.h"
#include "mavlink/messages/gps_global_origin.h"
#include "mavlink/messages/home_position.h"
#include "mavlink/messages/local_position_ned.h"
#include "mavlink/messages/mission_current.h"
#include "mavlink/messages/vfr_hud.h"
#include "platform/hal/system.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/positioning/gnss/gnss.h"

namespace {

// Location altitudes are in centimetres, so 58,400 becomes 584,000 mm. The product is formed in 64
// bits because 300,000,000 cm would give 3,000,000,000, beyond int32_t; the cast then limits it
// instead of letting it wrap.
int32_t altitude_mm(const Location& location)
{
    return saturate_cast<int32_t>(int64_t{location.alt} * 10);
}

// On failure a fresh zero vector is returned rather than the local, so nothing that the failed
// call may have written gets out.
Vector3f velocity_or_zero()
{
    Vector3f velocity_ms;
    return QX::ahrs().get_velocity_NED(velocity_ms) ? velocity_ms : Vector3f{};
}

} // namespace

void Telemetry::refresh_location()
{
    QX::ahrs().get_position(_location);
}

void GCS_MAVLINK::send_attitude()
{
    const QX_AHRS& ahrs = QX::ahrs();
    const Vector3f& rates = ahrs.get_gyro();
    send(mavlink_attitude_t{.time_boot_ms = QX_HAL::millis(),
                            .roll = ahrs.roll,
                            .pitch = ahrs.pitch,
                            .yaw = ahrs.yaw,
                            .rollspeed = rates.x,
                            .pitchspeed = rates.y,
                            .yawspeed = rates.z});
}

void GCS_MAVLINK::send_attitude_quaternion()
{
    Quaternion attitude;
    // This message carries the secondary estimate, so it can differ from the angles in
    // send_attitude, and it is skipped while there is none.
    if (!QX::ahrs().get_secondary_quaternion(attitude)) {
        return;
    }
    const Vector3f& rates = QX::ahrs().get_gyro();
    send(mavlink_attitude_quaternion_t{.time_boot_ms = QX_HAL::millis(),
                                       .q1 = attitude.q1,
                                       .q2 = attitude.q2,
                                       .q3 = attitude.q3,
                                       .q4 = attitude.q4,
                                       .rollspeed = rates.x,
                                       .pitchspeed = rates.y,
                                       .yawspeed = rates.z});
}

void GCS_MAVLINK::send_global_position_int()
{
    // Must come before global_position_int_alt below, which reads the cached location and does not
    // refresh it.
    _parts->telemetry.refresh_location();
    const Location& location = _parts->telemetry.location();
    // Metres per second become centimetres per second: 3.5 gives 350. The int16_t fields end at
    // 32,767, about 327 m/s, hence the saturating casts. The z component stays positive downwards,
    // as the message expects.
    const Vector3f velocity_cms = velocity_or_zero() * 100;
    send(mavlink_global_position_int_t{.time_boot_ms = QX_HAL::millis(),
                                       .lat = location.lat,
                                       .lon = location.lng,
                                       .alt = global_position_int_alt(),
                                       .relative_alt = global_position_int_relative_alt(),
                                       .vx = saturate_cast<int16_t>(velocity_cms.x),
                                       .vy = saturate_cast<int16_t>(velocity_cms.y),
                                       .vz = saturate_cast<int16_t>(velocity_cms.z),
                                       .hdg = static_cast<uint16_t>(QX::ahrs().yaw_cd)});
}

int32_t GCS_MAVLINK::global_position_int_alt() const
{
    return altitude_mm(_parts->telemetry.location());
}

int32_t GCS_MAVLINK::global_position_int_relative_alt() const
{
    // The result of the call is not checked, so the initial 0 is what gets reported if the call
    // leaves the variable alone.
    float down_m = 0;
    QX::ahrs().get_relative_position_D_home(down_m);
    // Down is positive in the estimate but up is positive in the message: -12.5 m down becomes
    // 12,500 mm above home.
    return saturate_cast<int32_t>(down_m * -1000);
}

void send_local_position(const GCS_MAVLINK& link)
{
    Vector3f position_m;
    Vector3f velocity_ms;
    // Both estimates are required, since the message has no way to mark one half as missing. The
    // axes are sent as they are, with z positive downwards.
    if (QX::ahrs().get_relative_position_NED_origin(position_m) && QX::ahrs().get_velocity_NED(velocity_ms)) {
        link.send(mavlink_local_position_ned_t{.time_boot_ms = QX_HAL::millis(),
                                               .x = position_m.x,
                                               .y = position_m.y,
                                               .z = position_m.z,
                                               .vx = velocity_ms.x,
                                               .vy = velocity_ms.y,
                                               .vz = velocity_ms.z});
    }
}

void Telemetry::send_vfr_hud()
{
    // Has to precede the vfr_hud_alt call, which takes its altitude from the cache. The heading
    // goes from centidegrees to whole degrees, with 36,000 wrapping to 0, and the throttle loses
    // its sign because its field is unsigned: -30 is sent as 30.
    refresh_location();
    _link.send(mavlink_vfr_hud_t{.airspeed = _link.vfr_hud_airspeed(),
                                 .groundspeed = QX::ahrs().groundspeed(),
                                 .heading = static_cast<int16_t>(QX::ahrs().yaw_cd / 100 % 360),
                                 .throttle = static_cast<uint16_t>(std::abs(_link.vfr_hud_throttle())),
                                 .alt = _link.vfr_hud_alt(),
                                 .climb = _link.vfr_hud_climbrate()});
}

float GCS_MAVLINK::vfr_hud_airspeed() const
{
    const QX_Airspeed* const sensor = QX::airspeed();
    // Without a healthy sensor the GPS ground speed stands in, which differs from airspeed by the
    // wind.
    return sensor != nullptr && sensor->healthy() ? sensor->get_airspeed() : QX::gps().ground_speed();
}

float GCS_MAVLINK::vfr_hud_climbrate() const
{
    // Velocity z points down, so -2 m/s is a climb of 2. Subtracting from 0 rather than negating
    // gives plain 0, not negative zero, when there is no velocity.
    return 0 - velocity_or_zero().z;
}

float GCS_MAVLINK::vfr_hud_alt() const
{
    return static_cast<float>(_parts->telemetry.location().alt) * 0.01f;
}

void send_ahrs(const GCS_MAVLINK& link)
{
    const QX_AHRS& ahrs = QX::ahrs();
    const Vector3f& drift = ahrs.get_gyro_drift();
    link.send(mavlink_ahrs_t{.omegaIx = drift.x,
                             .omegaIy = drift.y,
                             .omegaIz = drift.z,
                             .error_rp = ahrs.get_error_rp(),
                             .error_yaw = ahrs.get_error_yaw()});
}

void send_ahrs2(const GCS_MAVLINK& link)
{
    Vector3f eulers;
    Location location;
    // Both calls are made before the test, so a missing attitude does not keep the position from
    // being fetched. One of the two is enough to send; the fields of the other then carry whatever
    // its local variable holds.
    const bool has_attitude = QX::ahrs().get_secondary_attitude(eulers);
    const bool has_position = QX::ahrs().get_secondary_position(location);
    if (has_attitude || has_position) {
        link.send(mavlink_ahrs2_t{.roll = eulers.x,
                                  .pitch = eulers.y,
                                  .yaw = eulers.z,
                                  .altitude = static_cast<float>(location.alt) * 0.01f,
                                  .lat = location.lat,
                                  .lng = location.lng});
    }
}

void send_home_position(const GCS_MAVLINK& link)
{
    if (QX::ahrs().home_is_set()) {
        const Location& home = QX::ahrs().get_home();
        // The quaternion has its scalar part first, so {1, 0, 0, 0} means no rotation. Fields that
        // are not named here take their defaults.
        link.send(mavlink_home_position_t{.latitude = home.lat,
                                          .longitude = home.lng,
                                          .altitude = altitude_mm(home),
                                          .q = {1, 0, 0, 0},
                                          .time_usec = QX_HAL::micros64()});
    }
}

void send_gps_global_origin(const GCS_MAVLINK& link)
{
    if (Location origin; QX::ahrs().get_origin(origin)) {
        link.send(mavlink_gps_global_origin_t{.latitude = origin.lat,
                                              .longitude = origin.lng,
                                              .altitude = altitude_mm(origin),
                                              .time_usec = QX_HAL::micros64()});
    }
}

void send_mission_current(const GCS_MAVLINK& link)
{
    if (const QX_Mission* const mission = QX::mission()) {
        const uint16_t index = mission->get_current_nav_index();
        // NO_INDEX is replaced by 0 so that the marker never goes out as a sequence number. The
        // typed zero keeps the whole expression uint16_t; a plain 0 would make it int, which the
        // braces reject as narrowing.
        mavlink_mission_current_t current{.seq = index != QX_Mission::NO_INDEX ? index : uint16_t{0}};
        // Adds the plan ids to the finished struct, so it must run before the send.
        gcs().services().item_transfers.fill_plan_ids(current);
        link.send(current);
    }
}
