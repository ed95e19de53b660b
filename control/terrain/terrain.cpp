/*
 * Gives the height of the ground at a position by interpolating between four grid points held in a
 * fixed set of cached blocks. Height queries go through uncorrected_height_m, which makes sure of
 * the cache and can answer for home from a stored copy, and then interpolate, which locates the
 * block and the point in it. A miss claims a slot with an empty bitmap, and there is no height
 * until that block is filled. Heights relative to home need ground data at home as well.
 */
#include "control/terrain/terrain.h"

#include "estimation/ahrs/ahrs.h"
#include "gcs/status_text.h"
#include "platform/hal/system.h"

#include <new>

namespace {

// A step is 24 points north and 28 east, less than the 28 by 32 that a block holds, because
// neighbours share one square. At the default spacing of 100 m, blocks begin 2400 m and 2800 m
// apart.
constexpr unsigned BLOCK_STEP_NORTH = QX_Terrain::BLOCK_POINTS_NORTH - QX_Terrain::SQUARE_POINTS;
constexpr unsigned BLOCK_STEP_EAST = QX_Terrain::BLOCK_POINTS_EAST - QX_Terrain::SQUARE_POINTS;
constexpr unsigned SQUARES_IN_ROW = QX_Terrain::BLOCK_POINTS_EAST / QX_Terrain::SQUARE_POINTS;
constexpr uint16_t BLOCK_VERSION = 1;
constexpr int32_t UNITS_PER_DEGREE = 10'000'000;

/// In 1e-7 degrees. Whoever made a block may have rounded its corner differently.
constexpr int64_t CORNER_TOLERANCE = 2;

// Rounds down, where plain division rounds toward zero: -339'000'000 gives -33 with a negative
// remainder, hence -34. The degree corner therefore lies south-west of the position in every
// hemisphere.
int16_t whole_degrees(int32_t angle)
{
    return int16_t(angle / UNITS_PER_DEGREE - (angle % UNITS_PER_DEGREE < 0 ? 1 : 0));
}

bool same_corner(const QX_Terrain::GridPlace& a, const QX_Terrain::GridPlace& b)
{
    return std::abs(int64_t{a.corner_lat} - b.corner_lat) <= CORNER_TOLERANCE &&
           std::abs(int64_t{a.corner_lng} - b.corner_lng) <= CORNER_TOLERANCE;
}

} // namespace

QX_PARAM_TABLE(QX_Terrain) = {
    QX_PARAM(0, "ENABLE", _enabled, 1),
    QX_PARAM(1, "SPACING", _spacing_m, 100),
    QX_PARAM_END,
};

QX_Terrain::QX_Terrain()
{
    QX_Param::setup_object_defaults(this, var_info);
    _singleton = this;
    Location::set_terrain(this);
}

QX_Terrain::~QX_Terrain()
{
    delete _cache;
    if (_singleton == this) {
        _singleton = nullptr;
        Location::set_terrain(nullptr);
    }
}

bool QX_Terrain::allocate()
{
    // A spacing of zero must not reach the division in calculate_grid_info. After a failed
    // allocation this stays false, so the message is sent once.
    if (_enabled == 0 || _spacing_m <= 0 || _memory_failed) {
        return false;
    }
    if (_cache == nullptr) {
        _cache = new (std::nothrow) Cache();
    }
    if (_cache == nullptr) {
        send_text(MAV_SEVERITY_CRITICAL, "Terrain: Allocation failed");
        _memory_failed = true;
    }
    return _cache != nullptr;
}

bool QX_Terrain::height_amsl(const Location& location, float& height_m, bool corrected)
{
    const std::optional<float> here_m = uncorrected_height_m(location);
    if (!here_m) {
        return false;
    }
    if (!corrected) {
        height_m = *here_m;
        return true;
    }
    const Location& home = QX::ahrs().get_home();
    const std::optional<float> at_home_m = uncorrected_height_m(home);
    if (!at_home_m) {
        return false;
    }
    // Ground of 52 m here and 50 m at home, with home at an altitude of 60 m, gives 62 m.
    height_m = *here_m + float(home.alt) * 0.01f - *at_home_m;
    return true;
}

// Home's height is kept apart, since its block leaves the cache once the vehicle is far away.
std::optional<float> QX_Terrain::uncorrected_height_m(const Location& location)
{
    if (!allocate()) {
        return std::nullopt;
    }
    if (_home_height_m && location.same_latlng_as(_home)) {
        return _home_height_m;
    }
    const std::optional<float> height_m = interpolate(location);
    // Kept only on success, so a query at home before its block is filled is tried again later.
    // When home moves, the next hit there replaces the pair.
    if (height_m && location.same_latlng_as(QX::ahrs().get_home())) {
        _home = location;
        _home_height_m = height_m;
    }
    return height_m;
}

std::optional<float> QX_Terrain::interpolate(const Location& location)
{
    GridInfo info;
    calculate_grid_info(location, info);
    // Not null, because uncorrected_height_m has already seen allocate succeed. After a miss this
    // is a block without squares, and the test below fails.
    const GridBlock& block = *find_grid_cache(info);
    const uint8_t x = info.x;
    const uint8_t y = info.y;
    // x is at most 23 and y at most 27, so the points one further on lie in the same block.
    if (!check_bitmap(block, x, y) || !check_bitmap(block, x + 1, y) || !check_bitmap(block, x, y + 1) ||
        !check_bitmap(block, x + 1, y + 1)) {
        return std::nullopt;
    }

    const auto& h = block.height_m;
    const float west_m = std::lerp(float(h[x][y]), float(h[x + 1][y]), info.fraction_north);
    const float east_m = std::lerp(float(h[x][y + 1]), float(h[x + 1][y + 1]), info.fraction_north);
    return std::lerp(west_m, east_m, info.fraction_east);
}

bool QX_Terrain::height_terrain_difference_home(float& difference_m, bool extrapolate)
{
    const std::optional<float> at_home_m = uncorrected_height_m(QX::ahrs().get_home());
    Location position;
    if (!at_home_m || !QX::ahrs().get_position(position)) {
        return false;
    }
    if (const std::optional<float> here_m = uncorrected_height_m(position)) {
        _last_height_at_vehicle_m = here_m;
    } else if (!extrapolate || !_last_height_at_vehicle_m) {
        return false;
    }
    difference_m = *_last_height_at_vehicle_m - *at_home_m;
    return true;
}

bool QX_Terrain::height_above_terrain(float& height_m, bool extrapolate)
{
    float difference_m = 0;
    if (!height_terrain_difference_home(difference_m, extrapolate)) {
        return false;
    }
    float down_m = 0;
    QX::ahrs().get_relative_position_D_home(down_m);
    // Down is negated to give the height above home. At 7 m above home, over ground 2 m higher
    // than home's, the result is 5 m.
    height_m = -down_m - difference_m;
    return true;
}

void QX_Terrain::calculate_grid_info(const Location& location, GridInfo& info) const
{
    GridPlace& place = info.place;
    place.lat_degrees = whole_degrees(location.lat);
    place.lng_degrees = whole_degrees(location.lng);
    Location corner(saturate_cast<int32_t>(int64_t{place.lat_degrees} * UNITS_PER_DEGREE),
                    saturate_cast<int32_t>(int64_t{place.lng_degrees} * UNITS_PER_DEGREE), 0,
                    Location::AltFrame::ABSOLUTE);

    const double spacing_m = _spacing_m;
    const Vector2d steps = corner.get_distance_NE_ftype(location) / spacing_m;
    const auto north = saturate_cast<uint32_t>(steps.x);
    const auto east = saturate_cast<uint32_t>(steps.y);
    place.index_north = uint16_t(north / BLOCK_STEP_NORTH);
    place.index_east = uint16_t(east / BLOCK_STEP_EAST);
    info.x = uint8_t(north % BLOCK_STEP_NORTH);
    info.y = uint8_t(east % BLOCK_STEP_EAST);
    info.fraction_north = float(steps.x - north);
    info.fraction_east = float(steps.y - east);

    // Counted from the degree corner: 51 points north with x = 3 puts the block's corner at 48
    // points, which is 4800 m at a spacing of 100 m.
    corner.offset((north - info.x) * spacing_m, (east - info.y) * spacing_m);
    place.corner_lat = corner.lat;
    place.corner_lng = corner.lng;
}

QX_Terrain::GridBlock* QX_Terrain::find_grid_cache(const GridInfo& info)
{
    if (!allocate()) {
        return nullptr;
    }
    const uint32_t now_ms = QX_HAL::millis();
    // An unused slot counts as idle longest, so free slots go first. The unsigned difference stays
    // right when the millisecond clock wraps.
    const auto idle_ms = [&](const GridBlock& block) {
        return block.state == CacheState::UNUSED ? UINT32_MAX : now_ms - block.last_access_ms;
    };

    GridBlock* oldest = &_cache->front();
    for (GridBlock& block : *_cache) {
        if (block.spacing_m == _spacing_m && same_corner(block.place, info.place)) {
            block.last_access_ms = now_ms;
            return &block;
        }
        if (idle_ms(block) > idle_ms(*oldest)) {
            oldest = &block;
        }
    }
    *oldest = {.place = info.place,
               .version = BLOCK_VERSION,
               .spacing_m = uint16_t(_spacing_m),
               .state = CacheState::WAITING_FOR_DATA,
               .last_access_ms = now_ms};
    // The pointer leads into the cache, and a later call may give the slot to another block.
    return oldest;
}

bool QX_Terrain::check_bitmap(const GridBlock& block, uint8_t x, uint8_t y)
{
    const unsigned square = y / SQUARE_POINTS + SQUARES_IN_ROW * (x / SQUARE_POINTS);
    return x < BLOCK_POINTS_NORTH && y < BLOCK_POINTS_EAST && (block.bitmap >> square & 1) != 0;
}
