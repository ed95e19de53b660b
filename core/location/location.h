#pragma once

#include "core/math/vector3.h"

/// A geographic position, with the flat-earth geometry that navigation needs over short distances.
class Location {
public:
    /// What an altitude is measured from.
    enum class AltFrame : uint8_t {
        ABSOLUTE = 0, ///< mean sea level
        ABOVE_HOME = 1,
        ABOVE_ORIGIN = 2, ///< the estimator's origin
        ABOVE_TERRAIN = 3,
    };

    /// Where home and the estimator's origin are. The AHRS provides this; it is asked on the caller's thread.
    class References {
    public:
        /// Above mean sea level; false while home is not set.
        virtual bool get_home_alt_cm(int32_t& alt_cm) const = 0;
        virtual bool get_origin(Location& origin) const = 0;

    protected:
        ~References() = default;
    };

    /// The height of the ground, which a terrain database provides.
    class Terrain {
    public:
        virtual bool height_amsl(const Location& location, float& height_m, bool corrected) = 0;

    protected:
        ~Terrain() = default;
    };

    /// Set once, before other threads start. Without them, the conversions that need them fail.
    static void set_references(const References* references) { _references = references; }
    static void set_terrain(Terrain* terrain) { _terrain = terrain; }

    /// Metres in 1e-7 degree of latitude.
    static constexpr float METRES_PER_UNIT = 0.011131884502145034f;
    static constexpr int32_t MAX_LAT = 900'000'000;
    static constexpr int32_t MAX_LNG = 1'800'000'000;

    bool relative_alt : 1 = false;
    bool loiter_anticlockwise : 1 = false;
    bool terrain_alt : 1 = false;
    bool origin_alt : 1 = false;
    bool loiter_xtrack : 1 = false; ///< carried for mission commands
    int32_t alt = 0;                ///< cm, in the frame that the flags give
    int32_t lat = 0;                ///< 1e-7 degrees
    int32_t lng = 0;                ///< 1e-7 degrees

    constexpr Location() = default;
    constexpr Location(int32_t latitude, int32_t longitude, int32_t alt_cm, AltFrame frame)
        : lat(latitude), lng(longitude)
    {
        set_alt_cm(alt_cm, frame);
    }

    /// North and east of the origin, at an altitude in `frame`. Without an origin, latitude and longitude stay zero.
    Location(const Vector3f& offset_neu_cm, AltFrame frame);

    constexpr bool operator==(const Location&) const = default;
    constexpr void zero() { *this = {}; }
    constexpr bool is_zero() const { return *this == Location(); }
    constexpr bool same_latlng_as(const Location& other) const { return lat == other.lat && lng == other.lng; }

    /// True if latitude and longitude are in range.
    bool check_latlng() const;

    constexpr void set_alt_cm(int32_t alt_cm, AltFrame frame)
    {
        alt = alt_cm;
        relative_alt = frame == AltFrame::ABOVE_HOME || frame == AltFrame::ABOVE_TERRAIN;
        terrain_alt = frame == AltFrame::ABOVE_TERRAIN;
        origin_alt = frame == AltFrame::ABOVE_ORIGIN;
    }

    AltFrame get_alt_frame() const;

    /// Both are false, and change nothing, when the home, origin or terrain height that they need is unknown.
    bool get_alt_cm(AltFrame frame, int32_t& alt_cm) const;
    bool change_alt_frame(AltFrame frame);

    /// Horizontal metres.
    double get_distance(const Location& other) const;

    /// Metres from here to `other`. The altitudes are compared as stored, whatever their frames.
    Vector2f get_distance_NE(const Location& other) const;
    Vector2d get_distance_NE_ftype(const Location& other) const;
    Vector3f get_distance_NED(const Location& other) const;

    /// Centidegrees clockwise from north, 0 to 35999.
    int32_t get_bearing_to(const Location& other) const;

    /// Centimetres from the estimator's origin; false without one.
    bool get_vector_xy_from_origin_NE(Vector2f& ne_cm) const;
    bool get_vector_from_origin_NEU(Vector3f& neu_cm) const;

    /// Moves the position. Latitude folds back at a pole and longitude wraps.
    void offset(double north_m, double east_m) { offset_latlng(lat, lng, north_m, east_m); }
    void offset_bearing(double bearing_deg, double distance_m);
    static void offset_latlng(int32_t& latitude, int32_t& longitude, double north_m, double east_m);

    /// `first` minus `second`, the short way round.
    static int32_t diff_longitude(int32_t first, int32_t second);

    /// The length of a degree of longitude as a fraction of one of latitude; at least 0.01.
    static double longitude_scale(int32_t latitude);

private:
    /// How far above mean sea level the zero of a frame lies at this position.
    bool get_datum_cm(AltFrame frame, double& datum_cm) const;

    static inline const References* _references = nullptr;
    static inline Terrain* _terrain = nullptr;
};

static_assert(sizeof(Location) == 16);

/// Range checks: floats are in degrees, and NaN fails; integers are in 1e-7 degrees.
bool check_lat(float latitude);
bool check_lng(float longitude);
bool check_latlng(float latitude, float longitude);
bool check_lat(int32_t latitude);
bool check_lng(int32_t longitude);
bool check_latlng(int32_t latitude, int32_t longitude);

/// Between two positions given as north, east and up.
float get_horizontal_distance_cm(const Vector3f& origin, const Vector3f& destination);

/// Centidegrees clockwise from north, in [0, 36000).
float get_bearing_cd(const Vector3f& origin, const Vector3f& destination);
