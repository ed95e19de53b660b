// The fences in memory, and the test against them.

#include "control/fence/records.h"
#include "core/math/polygon.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/status_text.h"
#include "platform/hal/system.h"

#include <algorithm>

using namespace fence_records;

namespace {

// Stored points have latitude in x and longitude in y, and no altitude; the zero is only a filler.
Location location_of(const Vector2i& point)
{
    return {point.x, point.y, 0, Location::AltFrame::ABSOLUTE};
}

Vector2f offset_cm(const Location& origin, const Vector2i& point)
{
    return origin.get_distance_NE(location_of(point)) * 100;
}

} // namespace

bool JQ_PolyFence_loader::load_from_eeprom()
{
    Location origin;
    // Returning before `_load_attempted` is set lets `update` try again until there is an origin.
    if (!QX::ahrs().get_origin(origin)) {
        return false;
    }
    WITH_SEMAPHORE(_semaphore);
    unload();
    if (!ensure_indexed()) {
        return false;
    }
    // Set after indexing, which resets the flag, and before the loop, so that a fence that fails
    // to load is not tried, and complained about, on every update.
    _load_attempted = true;
    for (const Record& record : records()) {
        if (!load_record(record, origin)) {
            // Loading is all or nothing: part of a set of fences would permit places that the
            // whole set forbids.
            unload();
            return false;
        }
    }
    // Stays empty unless every record was taken in.
    _load_time_ms = QX_HAL::millis();
    return true;
}

void JQ_PolyFence_loader::unload()
{
    WITH_SEMAPHORE(_semaphore);
    // The points themselves are left in the arrays; with the counts at zero nothing refers to
    // them.
    _point_count = 0;
    _return_point_loaded = false;
    _inclusion = {};
    _exclusion = {};
    _load_time_ms.reset();
}

bool JQ_PolyFence_loader::load_record(const Record& record, const Location& origin)
{
    if (record.type != RETURN_POINT) {
        Zones& zones = is_inclusion(record.type) ? _inclusion : _exclusion;
        return is_polygon(record.type) ? load_polygon(record, origin, zones) : load_circle(record, origin, zones);
    }
    // The return point is only counted here, not copied; `get_return_point` reads it from storage.
    // A second one fails the whole load.
    if (_return_point_loaded) {
        send_text(MAV_SEVERITY_WARNING, "PolyFence: Multiple return points found");
        return false;
    }
    _return_point_loaded = true;
    return true;
}

bool JQ_PolyFence_loader::load_polygon(const Record& record, const Location& origin, Zones& zones)
{
    if (record.item_count < MIN_VERTICES) {
        send_text(MAV_SEVERITY_WARNING, "JQ_Fence: invalid polygon vertex count");
        return false;
    }
    // Written as a subtraction from the size, which cannot go below zero because this test keeps
    // `_point_count` within it.
    if (record.item_count > _points.size() - _point_count) {
        send_text(MAV_SEVERITY_WARNING, "JQ_Fence: polygon read failed");
        return false;
    }
    // The start must be noted before the loop moves `_point_count` on. Polygons of 4 and 5
    // vertices start at 0 and 4, and leave the count at 9.
    zones.polygons[zones.polygon_count++] = {.first_point = _point_count, .count = record.item_count};
    for (size_t i = 0; i < record.item_count; i++, _point_count++) {
        // Kept twice: `breached` tests the integer coordinates, while `get_polygon` hands out
        // centimetres from the origin.
        _points[_point_count] = read_point(vertex_offset(record.offset, i));
        _points_cm[_point_count] = offset_cm(origin, _points[_point_count]);
    }
    return true;
}

bool JQ_PolyFence_loader::load_circle(const Record& record, const Location& origin, Zones& zones)
{
    const Point centre = read_point(record.offset + TYPE_SIZE);
    // The type decides how the radius is read, since it is stored either as an integer or as a
    // float.
    const float radius_m = read_radius_m(record.offset, record.type);
    if (!is_valid_radius(radius_m)) {
        send_text(MAV_SEVERITY_WARNING, "JQ_Fence: non-positive circle radius");
        return false;
    }
    zones.circles[zones.circle_count++] = {offset_cm(origin, centre), centre, radius_m};
    return true;
}

bool JQ_PolyFence_loader::breached() const
{
    Location location;
    // Without a position the answer is false, so callers that need certainty have to ask for the
    // position themselves.
    return QX::ahrs().get_position(location) && breached(location);
}

bool JQ_PolyFence_loader::breached(const Location& location) const
{
    const auto outside = [&](const Polygon& polygon) {
        return Polygon_outside(Point(location.lat, location.lng), &_points[polygon.first_point], polygon.count);
    };
    const auto beyond_edge_m = [&](const Circle& circle) {
        return float(location.get_distance(location_of(circle.centre))) - circle.radius_m;
    };

    // The place must be inside all the inclusion zones at once, so two that do not overlap are
    // always breached. One exclusion zone around it is enough for a breach. With no zones at all
    // the answer is false.
    return std::ranges::any_of(_inclusion.loaded_polygons(), outside) ||
           !std::ranges::all_of(_exclusion.loaded_polygons(), outside) ||
           std::ranges::any_of(_inclusion.loaded_circles(), [&](const Circle& c) { return beyond_edge_m(c) > 0; }) ||
           std::ranges::any_of(_exclusion.loaded_circles(), [&](const Circle& c) { return beyond_edge_m(c) < 0; });
}

bool JQ_PolyFence_loader::check_inclusion_circle_margin(float margin_m) const
{
    // True when there are no inclusion circles. A radius equal to the margin passes.
    return std::ranges::none_of(_inclusion.loaded_circles(), [&](const Circle& c) { return c.radius_m < margin_m; });
}

unsigned JQ_PolyFence_loader::total_fence_count() const
{
    WITH_SEMAPHORE(_semaphore); // any thread may ask whether a fence is present
    // Counts what is in memory, so it is zero until a load succeeds, even with records in storage.
    // A return point does not count.
    return _inclusion.polygon_count + _inclusion.circle_count + _exclusion.polygon_count + _exclusion.circle_count;
}

const Vector2f* JQ_PolyFence_loader::get_inclusion_polygon(uint16_t index, uint16_t& count) const
{
    return get_polygon(_inclusion, index, count);
}

const Vector2f* JQ_PolyFence_loader::get_exclusion_polygon(uint16_t index, uint16_t& count) const
{
    return get_polygon(_exclusion, index, count);
}

const Vector2f* JQ_PolyFence_loader::get_polygon(const Zones& zones, uint16_t index, uint16_t& count) const
{
    if (index >= zones.polygon_count) {
        count = 0;
        return nullptr;
    }
    count = zones.polygons[index].count;
    // Points into the loaded array, so the result must not be kept across an unload or a new load.
    return &_points_cm[zones.polygons[index].first_point];
}

bool JQ_PolyFence_loader::get_inclusion_circle(uint8_t index, Vector2f& centre_cm, float& radius_m) const
{
    return get_circle(_inclusion, index, centre_cm, radius_m);
}

bool JQ_PolyFence_loader::get_exclusion_circle(uint8_t index, Vector2f& centre_cm, float& radius_m) const
{
    return get_circle(_exclusion, index, centre_cm, radius_m);
}

// The centre is in centimetres but the radius in metres. Past the last circle the outputs are left
// as they were.
bool JQ_PolyFence_loader::get_circle(const Zones& zones, uint8_t index, Vector2f& centre_cm, float& radius_m)
{
    if (index >= zones.circle_count) {
        return false;
    }
    centre_cm = zones.circles[index].centre_cm;
    radius_m = zones.circles[index].radius_m;
    return true;
}
