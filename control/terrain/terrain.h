#pragma once

#include "core/location/location.h"
#include "core/param/param.h"

#include <array>
#include <optional>

/// Terrain heights, interpolated from a cache of grid blocks. Whoever has the data fills the blocks that
/// `find_grid_cache` hands out. Other threads hold the task scheduler's semaphore.
class QX_Terrain final : public Location::Terrain {
public:
    /// Heights arrive in squares of 4 by 4 points. Neighbouring blocks overlap by one square, so that the four points
    /// round any position lie in one block.
    static constexpr unsigned SQUARE_POINTS = 4;
    static constexpr unsigned BLOCK_POINTS_NORTH = 28;
    static constexpr unsigned BLOCK_POINTS_EAST = 32;

    enum class CacheState : uint8_t { UNUSED, WAITING_FOR_DATA };

    /// Which block of which whole-degree square.
    struct GridPlace {
        int32_t corner_lat = 0; ///< the south-west corner, 1e-7 degrees
        int32_t corner_lng = 0;
        uint16_t index_north = 0;
        uint16_t index_east = 0;
        int16_t lat_degrees = 0;
        int16_t lng_degrees = 0;
    };

    struct GridBlock {
        uint64_t bitmap = 0; ///< the squares that hold data
        GridPlace place;
        uint16_t version = 0;
        uint16_t spacing_m = 0;
        int16_t height_m[BLOCK_POINTS_NORTH][BLOCK_POINTS_EAST] = {}; ///< above mean sea level
        CacheState state = CacheState::UNUSED;
        uint32_t last_access_ms = 0;
    };

    /// A position on the grid: the point south-west of it, and how far it lies toward the next ones.
    struct GridInfo {
        GridPlace place;
        uint8_t x = 0; ///< north
        uint8_t y = 0; ///< east
        float fraction_north = 0;
        float fraction_east = 0;
    };

    QX_HAS_PARAMS(QX_Terrain);

    QX_Terrain();
    ~QX_Terrain();

    static QX_Terrain* get_singleton() { return _singleton; }

    bool enabled() const { return _enabled != 0; }

    /// True once the cache could not be allocated.
    bool init_failed() const { return _memory_failed; }

    /// With `corrected`, heights are shifted so that the terrain at home lies at home's altitude.
    bool height_amsl(const Location& location, float& height_m, bool corrected) override;
    /// The terrain under the vehicle, above that at home. With `extrapolate`, the last known height fills a gap.
    bool height_terrain_difference_home(float& difference_m, bool extrapolate);
    bool height_above_terrain(float& height_m, bool extrapolate);

    /// The grid spacing must be positive.
    void calculate_grid_info(const Location& location, GridInfo& info) const;
    /// The cached block, or an empty one in place of the least recently used. Null while disabled or out of memory.
    GridBlock* find_grid_cache(const GridInfo& info);
    /// True when the block holds the height of this point.
    static bool check_bitmap(const GridBlock& block, uint8_t x, uint8_t y);

private:
    using Cache = std::array<GridBlock, 12>;

    bool allocate();
    std::optional<float> uncorrected_height_m(const Location& location);
    std::optional<float> interpolate(const Location& location);

    static inline QX_Terrain* _singleton = nullptr;

    QX_ParamInt8 _enabled;
    QX_ParamInt16 _spacing_m;

    Cache* _cache = nullptr; ///< owned; allocated on first use
    bool _memory_failed = false;
    Location _home;
    std::optional<float> _home_height_m;
    std::optional<float> _last_height_at_vehicle_m;
};

namespace QX {

/// Null on this vehicle, which has no terrain data.
inline QX_Terrain* terrain()
{
    return QX_Terrain::get_singleton();
}

} // namespace QX
