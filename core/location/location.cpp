/*
 * Does the arithmetic of positions held as whole units of 1e-7 degree, with an altitude in
 * centimetres in one of four frames. Distances, bearings and offsets treat the ground as flat,
 * with longitude shrunk by the cosine of the latitude midway and differences taken the short way
 * round. Altitudes change frame by way of absolute height, with get_datum_cm() giving the zero of
 * each frame. Home, origin and terrain come from _references and _terrain, which may be null;
 * queries that need them then return false.
 */
#include "core/location/location.h"

namespace {

// A unit is 1e-7 degree of latitude, so a whole degree comes to about 111.3 km. UNITS_PER_METRE is
// 100 divided by this.
constexpr double CM_PER_UNIT = 1.1131884502145033;
constexpr double UNITS_PER_METRE = 89.83204650878906;
constexpr double RADIANS_PER_UNIT = 1.7453292519943295e-9;
constexpr double MIN_LONGITUDE_SCALE = 0.01;
constexpr int64_t HALF_TURN = Location::MAX_LNG;
constexpr int64_t TURN = 2 * HALF_TURN;

int32_t wrap_longitude(int64_t longitude)
{
    // The remainder keeps its sign and is less than a turn, so one correction is enough. 190
    // degrees becomes -170, while 180 and -180 both stay as they are.
    longitude %= TURN;
    if (longitude > HALF_TURN) {
        return int32_t(longitude - TURN);
    }
    return int32_t(longitude < -HALF_TURN ? longitude + TURN : longitude);
}

int32_t fold_latitude(int64_t latitude)
{
    // Going past a pole comes down the other side: 91 degrees becomes 180 - 91 = 89, and -91
    // becomes -89.
    latitude = wrap_longitude(latitude);
    if (latitude > Location::MAX_LAT) {
        return int32_t(HALF_TURN - latitude);
    }
    return int32_t(latitude < -Location::MAX_LAT ? -HALF_TURN - latitude : latitude);
}

double longitude_scale_between(const Location& a, const Location& b)
{
    // Taking the middle latitude gives the same scale in both directions. The sum is made in 64
    // bits so that it cannot overflow.
    return Location::longitude_scale(int32_t((int64_t(a.lat) + b.lat) / 2));
}

/// North and east, both in units of 1e-7 degree of latitude.
Vector2d displacement(const Location& from, const Location& to)
{
    return {double(to.lat) - from.lat, Location::diff_longitude(to.lng, from.lng) * longitude_scale_between(from, to)};
}

} // namespace

Location::Location(const Vector3f& offset_neu_cm, AltFrame frame)
{
    // The altitude is set even without an origin. In that case latitude and longitude keep their
    // initial values.
    set_alt_cm(saturate_cast<int32_t>(offset_neu_cm.z), frame);
    Location origin;
    if (_references != nullptr && _references->get_origin(origin)) {
        lat = origin.lat;
        lng = origin.lng;
        offset(offset_neu_cm.x / 100.0, offset_neu_cm.y / 100.0);
    }
}

bool Location::check_latlng() const
{
    // The leading :: is needed, as the member of the same name would otherwise hide the function
    // that takes coordinates.
    return ::check_latlng(lat, lng);
}

Location::AltFrame Location::get_alt_frame() const
{
    // The order matters if several flags are set: terrain wins over origin, and origin over home.
    if (terrain_alt) {
        return AltFrame::ABOVE_TERRAIN;
    }
    if (origin_alt) {
        return AltFrame::ABOVE_ORIGIN;
    }
    return relative_alt ? AltFrame::ABOVE_HOME : AltFrame::ABSOLUTE;
}

bool Location::get_datum_cm(AltFrame frame, double& datum_cm) const
{
    switch (frame) {
    case AltFrame::ABSOLUTE:
        datum_cm = 0;
        return true;
    case AltFrame::ABOVE_HOME: {
        int32_t home_cm = 0;
        const bool known = _references != nullptr && _references->get_home_alt_cm(home_cm);
        // Written even when home is unknown, so a caller must check the result before using the
        // datum.
        datum_cm = home_cm;
        return known;
    }
    case AltFrame::ABOVE_ORIGIN: {
        Location origin;
        const bool known = _references != nullptr && _references->get_origin(origin);
        datum_cm = origin.alt;
        return known;
    }
    case AltFrame::ABOVE_TERRAIN: {
        float height_m = 0;
        // Asks for the ground height at this very position, so latitude and longitude must be set
        // before a terrain altitude is converted.
        const bool known = _terrain != nullptr && _terrain->height_amsl(*this, height_m, true);
        datum_cm = height_m * 100;
        return known;
    }
    }
    return false;
}

bool Location::get_alt_cm(AltFrame frame, int32_t& alt_cm) const
{
    const AltFrame stored_frame = get_alt_frame();
    // The stored frame needs no datum, so this works without home, origin or terrain.
    if (frame == stored_frame) {
        alt_cm = alt;
        return true;
    }
    double stored_datum_cm = 0;
    double datum_cm = 0;
    if (!get_datum_cm(stored_frame, stored_datum_cm) || !get_datum_cm(frame, datum_cm)) {
        return false;
    }
    // A terrain datum can hold a fraction of a centimetre, which is dropped here. For example,
    // 1000 above a home at 5000 is 6000 absolute, or 1500 above an origin at 4500.
    const double absolute_cm = std::trunc(alt + stored_datum_cm);
    alt_cm = saturate_cast<int32_t>(absolute_cm - datum_cm);
    return true;
}

bool Location::change_alt_frame(AltFrame frame)
{
    int32_t alt_cm = 0;
    // On failure the altitude and its frame stay as they were.
    if (!get_alt_cm(frame, alt_cm)) {
        return false;
    }
    set_alt_cm(alt_cm, frame);
    return true;
}

double Location::get_distance(const Location& other) const
{
    return displacement(*this, other).length() * METRES_PER_UNIT;
}

Vector2d Location::get_distance_NE_ftype(const Location& other) const
{
    return displacement(*this, other) * METRES_PER_UNIT;
}

Vector2f Location::get_distance_NE(const Location& other) const
{
    return get_distance_NE_ftype(other).to_float();
}

Vector3f Location::get_distance_NED(const Location& other) const
{
    // Down is positive when the other location is lower. The stored altitudes are subtracted as
    // they are, so both must be in the same frame.
    return {get_distance_NE(other), float((double(alt) - other.alt) * 0.01)};
}

int32_t Location::get_bearing_to(const Location& other) const
{
    const auto east = float(diff_longitude(other.lng, lng));
    // Dividing the latitude by the scale gives the same angle as multiplying the longitude by it.
    // Measured from east toward south, the angle needs 9000 added: due south is 9000 + 9000 =
    // 18000. Two equal positions give 9000.
    const auto south = float(int64_t((double(lat) - other.lat) / longitude_scale_between(*this, other)));
    return wrap_360_cd(int32_t(9000 + rad_to_cd(std::atan2(south, east))));
}

bool Location::get_vector_xy_from_origin_NE(Vector2f& ne_cm) const
{
    Location origin;
    if (_references == nullptr || !_references->get_origin(origin)) {
        return false;
    }
    ne_cm = (displacement(origin, *this) * CM_PER_UNIT).to_float();
    return true;
}

bool Location::get_vector_from_origin_NEU(Vector3f& neu_cm) const
{
    Vector2f ne_cm;
    if (!get_vector_xy_from_origin_NE(ne_cm)) {
        return false;
    }
    // The horizontal part is already written if the altitude then fails, so the vector counts only
    // when the result is true.
    neu_cm.set_xy(ne_cm);

    int32_t up_cm = 0;
    if (!get_alt_cm(AltFrame::ABOVE_ORIGIN, up_cm)) {
        return false;
    }
    neu_cm.z = float(up_cm);
    return true;
}

void Location::offset_bearing(double bearing_deg, double distance_m)
{
    const double bearing_rad = radians(bearing_deg);
    offset(std::cos(bearing_rad) * distance_m, std::sin(bearing_rad) * distance_m);
}

void Location::offset_latlng(int32_t& latitude, int32_t& longitude, double north_m, double east_m)
{
    const int64_t lat_change = saturate_cast<int32_t>(north_m * UNITS_PER_METRE);
    // Uses the latitude halfway along the move, in line with how distances are scaled.
    const double scale = longitude_scale(saturate_cast<int32_t>(latitude + lat_change / 2));
    // At 60 degrees the scale is 0.5, so 100 m east is 8983 / 0.5, about 17966 units. The
    // remainder keeps the sum below small enough for 64 bits.
    const int64_t lng_change = saturate_cast<int64_t>(east_m * UNITS_PER_METRE / scale) % TURN;
    latitude = fold_latitude(latitude + lat_change);
    longitude = wrap_longitude(longitude + lng_change);
}

int32_t Location::diff_longitude(int32_t first, int32_t second)
{
    // Widened first, since the plain difference can exceed 32 bits. From 179 to -179 degrees, -358
    // wraps to 2.
    return wrap_longitude(int64_t(first) - second);
}

double Location::longitude_scale(int32_t latitude)
{
    // The cosine approaches 0 at the poles. The floor bounds the divisions by this scale and takes
    // effect beyond about 89.4 degrees.
    return std::fmax(std::cos(latitude * RADIANS_PER_UNIT), MIN_LONGITUDE_SCALE);
}

bool check_lat(float latitude)
{
    // NaN fails the comparison and is therefore rejected.
    return std::fabs(latitude) <= 90;
}

bool check_lng(float longitude)
{
    return std::fabs(longitude) <= 180;
}

bool check_latlng(float latitude, float longitude)
{
    return check_lat(latitude) && check_lng(longitude);
}

bool check_lat(int32_t latitude)
{
    return latitude >= -Location::MAX_LAT && latitude <= Location::MAX_LAT;
}

bool check_lng(int32_t longitude)
{
    return longitude >= -Location::MAX_LNG && longitude <= Location::MAX_LNG;
}

bool check_latlng(int32_t latitude, int32_t longitude)
{
    return check_lat(latitude) && check_lng(longitude);
}

float get_horizontal_distance_cm(const Vector3f& origin, const Vector3f& destination)
{
    return (destination - origin).xy().length();
}

float get_bearing_cd(const Vector3f& origin, const Vector3f& destination)
{
    const Vector3f track = destination - origin;
    // With x north and y east, atan2(y, x) already runs clockwise from north, so nothing is added.
    // Due west gives -9000, which wraps to 27000.
    return wrap_360_cd(rad_to_cd(std::atan2(track.y, track.x)));
}
