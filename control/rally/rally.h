#pragma once

#include "core/location/location.h"
#include "core/param/param.h"
#include "core/storage/storage.h"

struct LogRallyPoint;

/// A point at latitude and longitude 0 counts as empty.
struct RallyLocation {
    int32_t lat = 0; ///< 1e-7 degrees
    int32_t lng = 0;
    int16_t alt_m = 0; ///< above home
    int16_t break_alt_m = 0;
    uint16_t land_direction_cd = 0;
    uint8_t flags = 0;

    bool operator==(const RallyLocation&) const = default;
};

/// Stored places to return to instead of home. Other threads hold the task scheduler's semaphore.
class QX_Rally {
public:
    QX_HAS_PARAMS(QX_Rally);

    /// Construct it after the logger, whose logs then list the points.
    QX_Rally();
    virtual ~QX_Rally();

    static QX_Rally* get_singleton() { return _singleton; }

    uint8_t get_rally_total() const { return _total > 0 ? uint8_t(_total) : 0; }
    static constexpr uint8_t get_rally_max() { return _storage.size() / RECORD_SIZE; }
    uint32_t last_change_time_ms() const { return _last_change_ms; }

    /// False past the count, and for an empty point.
    bool get_rally_point_with_index(uint8_t index, RallyLocation& point) const;
    bool set_rally_point_with_index(uint8_t index, const RallyLocation& point);
    bool append(const RallyLocation& point);
    /// Keeps the first `count` points.
    void truncate(uint8_t count);

    /// False when no valid point lies within the distance limit.
    bool find_nearest_rally_point(const Location& location, RallyLocation& point) const;

protected:
    /// Lets a vehicle rule places out.
    virtual bool is_valid(const Location& /*location*/) const { return true; }

private:
    static constexpr size_t RECORD_SIZE = 15;

    bool read_point_for_log(uint16_t index, LogRallyPoint& point) const;

    static constexpr StorageAccess _storage{StorageManager::StorageArea_Rally};
    static inline QX_Rally* _singleton = nullptr;

    QX_ParamInt8 _total;
    QX_ParamFloat _limit_km; ///< none unless positive
    uint32_t _last_change_ms = 0;
};

namespace QX {

/// Null on this vehicle, which keeps no rally points.
inline QX_Rally* rally()
{
    return QX_Rally::get_singleton();
}

} // namespace QX
