/*
 * Puts one test, `active`, in front of the driver: it must exist and the type parameter must not
 * be 0. When the test fails, numbers fall back to 0, the status to NotConnected, and the other
 * queries return false without touching their outputs. Otherwise status, range and upward distance
 * come from the driver itself, and objects and obstacles from its boundary. The type is read on
 * each call, so a changed parameter takes effect with the next query.
 */
#include "sensors/positioning/proximity/proximity.h"

#include "sensors/positioning/proximity/backend.h"

// Each blind zone takes two numbers, so zone n, counted from 0, has 4 + 2n for its angle and 5 +
// 2n for its width; the last pair is 14 and 15.
QX_PARAM_TABLE(QX_Proximity) = {
    QX_PARAM(1, "_TYPE", _type, Type::None),
    QX_PARAM(2, "_ORIENT", _orientation, 0),
    QX_PARAM(3, "_YAW_CORR", _yaw_correction_deg, 0),
    QX_PARAM(4, "_IGN_ANG1", _blind_zones[0].angle_deg, 0),
    QX_PARAM(5, "_IGN_WID1", _blind_zones[0].width_deg, 0),
    QX_PARAM(6, "_IGN_ANG2", _blind_zones[1].angle_deg, 0),
    QX_PARAM(7, "_IGN_WID2", _blind_zones[1].width_deg, 0),
    QX_PARAM(8, "_IGN_ANG3", _blind_zones[2].angle_deg, 0),
    QX_PARAM(9, "_IGN_WID3", _blind_zones[2].width_deg, 0),
    QX_PARAM(10, "_IGN_ANG4", _blind_zones[3].angle_deg, 0),
    QX_PARAM(11, "_IGN_WID4", _blind_zones[3].width_deg, 0),
    QX_PARAM(12, "_IGN_ANG5", _blind_zones[4].angle_deg, 0),
    QX_PARAM(13, "_IGN_WID5", _blind_zones[4].width_deg, 0),
    QX_PARAM(14, "_IGN_ANG6", _blind_zones[5].angle_deg, 0),
    QX_PARAM(15, "_IGN_WID6", _blind_zones[5].width_deg, 0),
    QX_PARAM(16, "_IGN_GND", _ignore_ground, 0),
    QX_PARAM(17, "_LOG_RAW", _log_raw, 0),
    QX_PARAM(18, "_FILT", _filter_hz, 0.25),
    QX_PARAM_END,
};

QX_Proximity* QX_Proximity::_singleton = nullptr;

QX_Proximity* QX::proximity()
{
    return QX_Proximity::get_singleton();
}

QX_Proximity::QX_Proximity(QX_Proximity_Backend* driver) : _driver(driver)
{
    // The default type is None, so even with a driver the front end stays inactive until the
    // parameter is set.
    QX_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

QX_Proximity::~QX_Proximity()
{
    // This clears the pointer whichever instance it names, so only one front end should exist at a
    // time.
    _singleton = nullptr;
}

QX_Proximity::Status QX_Proximity::get_status() const
{
    return active() ? _driver->status() : Status::NotConnected;
}

void QX_Proximity::handle_msg(const mavlink_message_t& message)
{
    if (active()) {
        _driver->handle_msg(message);
    }
}

float QX_Proximity::distance_max() const
{
    return active() ? _driver->distance_max() : 0;
}

float QX_Proximity::distance_min() const
{
    return active() ? _driver->distance_min() : 0;
}

bool QX_Proximity::get_horizontal_distances(Proximity_Distance_Array& distances) const
{
    Proximity_Distance_Array filtered;
    // Callers get the raw distances; the filtered ones are dropped. A sector without an echo
    // reports the maximum range, so it looks open and not blocked at 0.
    return active() && _driver->boundary().get_layer_distances(QX_Proximity_Boundary_3D::HORIZONTAL_LAYER,
                                                               _driver->distance_max(), distances, filtered);
}

bool QX_Proximity::get_upward_distance(float& distance_m) const
{
    // A driver that does not override this query answers false too.
    return active() && _driver->get_upward_distance(distance_m);
}

uint8_t QX_Proximity::get_object_count() const
{
    return active() ? _driver->boundary().get_horizontal_object_count() : 0;
}

bool QX_Proximity::get_object_angle_and_distance(uint8_t object, float& angle_deg, float& distance_m) const
{
    return active() && _driver->boundary().get_horizontal_object_angle_and_distance(object, angle_deg, distance_m);
}

bool QX_Proximity::get_closest_object(float& angle_deg, float& distance_m) const
{
    // This distance is raw, while `get_object_angle_and_distance` gives the filtered one, so the
    // two can differ for the same sector.
    return active() && _driver->boundary().get_closest_object(angle_deg, distance_m);
}

uint8_t QX_Proximity::get_obstacle_count() const
{
    // An active front end has 5 * 8 = 40 whatever the sensor sees, so a number below the count may
    // still have no obstacle.
    return active() ? _driver->boundary().get_obstacle_count() : 0;
}

bool QX_Proximity::get_obstacle(uint8_t obstacle, Vector3f& nearest) const
{
    return active() && _driver->boundary().get_obstacle(obstacle, nearest);
}

bool QX_Proximity::closest_point_from_segment_to_obstacle(uint8_t obstacle, const Vector3f& start, const Vector3f& end,
                                                          Vector3f& closest) const
{
    // False can mean an inactive front end, an absent obstacle or a path that stops short; only in
    // the last case is `closest` written.
    return active() && _driver->boundary().closest_point_from_segment_to_obstacle(obstacle, start, end, closest);
}
