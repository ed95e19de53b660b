#pragma once

#include "core/location/location.h"
#include "core/param/param.h"
#include "core/storage/storage.h"
#include "gcs/channel.h"
#include "platform/hal/semaphore.h"

#include <optional>

struct mavlink_fence_point_t;

/// The first byte of a stored record.
enum class JQ_PolyFenceType : uint8_t {
    CIRCLE_INCLUSION = 92,
    CIRCLE_EXCLUSION = 93,
    CIRCLE_INCLUSION_INT = 94, ///< a radius in whole metres; only in storage
    RETURN_POINT = 95,
    CIRCLE_EXCLUSION_INT = 96,
    POLYGON_EXCLUSION = 97,
    POLYGON_INCLUSION = 98,
    END_OF_STORAGE = 99,
};

/// A circle, the return point, or one vertex. A polygon is a run of as many vertices as each of them counts.
struct JQ_PolyFenceItem {
    JQ_PolyFenceType type{};
    int32_t lat = 0; ///< 1e-7 degrees
    int32_t lng = 0;
    uint8_t vertex_count = 0;
    float radius_m = 0;

    bool operator==(const JQ_PolyFenceItem&) const = default;
};

/// The stored polygons and circles. They are indexed at start-up and after every change, and loaded for the breach test
/// once the estimator has an origin. Main thread, except where an operation says otherwise.
class JQ_PolyFence_loader {
public:
    static constexpr StorageAccess STORAGE{StorageManager::StorageArea_Fence};
    /// Latitude and longitude, as stored.
    static constexpr size_t POINT_SIZE = 8;
    static constexpr uint16_t MAX_ITEMS = STORAGE.size() / POINT_SIZE;

    /// `total` is FENCE_TOTAL, the number of points in the legacy point protocol.
    explicit JQ_PolyFence_loader(QX_ParamInt8& total) : _total(total) {}

    void init();
    /// Indexes and loads what has changed; erases the fence when the operator has set FENCE_TOTAL to 0.
    void update();

    bool index_eeprom();
    bool load_from_eeprom();
    void unload();

    static constexpr uint16_t max_items() { return MAX_ITEMS; }
    /// Vertices, circles and the return point. Any thread, like the next two.
    uint16_t num_stored_items();
    uint16_t num_stored_records();
    bool get_item(uint16_t seq, JQ_PolyFenceItem& item);
    /// Replaces the stored fence. An invalid list changes nothing, and the operator is told why.
    bool write_fence(const JQ_PolyFenceItem* items, uint16_t count);
    /// The stored return point or, without one, the middle of the first inclusion polygon.
    bool get_return_point(Vector2<int32_t>& point);

    /// FENCE_POINT and FENCE_FETCH_POINT, which describe a return point and one inclusion polygon.
    void handle_msg(mavlink_channel_t link, const mavlink_message_t& message);

    // The loaded fences. Positions are centimetres north and east of the estimator's origin. Other threads hold the
    // semaphore for as long as they use them.

    HAL_Semaphore& get_loaded_fence_semaphore() const { return _semaphore; }
    bool loaded() const { return _load_time_ms.has_value(); }
    /// False when the vehicle's position is unknown.
    bool breached() const;
    bool breached(const Location& location) const;

    uint8_t get_inclusion_polygon_count() const { return _inclusion.polygon_count; }
    uint8_t get_exclusion_polygon_count() const { return _exclusion.polygon_count; }
    uint8_t get_inclusion_circle_count() const { return _inclusion.circle_count; }
    uint8_t get_exclusion_circle_count() const { return _exclusion.circle_count; }
    /// Polygons and circles of both kinds.
    unsigned total_fence_count() const;
    /// Null, with a count of 0, past the last.
    const Vector2f* get_inclusion_polygon(uint16_t index, uint16_t& count) const;
    const Vector2f* get_exclusion_polygon(uint16_t index, uint16_t& count) const;
    bool get_inclusion_circle(uint8_t index, Vector2f& centre_cm, float& radius_m) const;
    bool get_exclusion_circle(uint8_t index, Vector2f& centre_cm, float& radius_m) const;
    /// False when an inclusion circle has no room inside the margin.
    bool check_inclusion_circle_margin(float margin_m) const;

private:
    using Point = Vector2<int32_t>;

    enum class IndexState : uint8_t { STALE, VALID, CORRUPT };

    struct Record {
        JQ_PolyFenceType type{};
        uint8_t item_count = 0;
        uint16_t offset = 0;
    };

    struct Polygon {
        uint8_t first_point = 0;
        uint8_t count = 0;
    };

    struct Circle {
        Vector2f centre_cm;
        Point centre;
        float radius_m = 0;
    };

    /// Sized for a storage area that is full of the smallest of each.
    struct Zones {
        std::array<Polygon, MAX_ITEMS / 3> polygons{};
        std::array<Circle, STORAGE.size() / (1 + POINT_SIZE + sizeof(float))> circles{};
        uint8_t polygon_count = 0;
        uint8_t circle_count = 0;

        std::span<const Polygon> loaded_polygons() const { return {polygons.data(), polygon_count}; }
        std::span<const Circle> loaded_circles() const { return {circles.data(), circle_count}; }
    };

    /// The fence as the legacy protocol numbers it: the return point, then the vertices.
    struct PointList {
        std::array<Point, MAX_ITEMS> points{};
        bool has_return_point = false;
        uint8_t vertex_count = 0;
    };

    std::span<const Record> records() const { return {_index.data(), _record_count}; }
    const Record* find_record(JQ_PolyFenceType type) const;
    bool ensure_indexed();
    bool scan_records();
    void void_index();
    bool store(std::span<const JQ_PolyFenceItem> items);

    bool load_record(const Record& record, const Location& origin);
    bool load_polygon(const Record& record, const Location& origin, Zones& zones);
    bool load_circle(const Record& record, const Location& origin, Zones& zones);
    const Vector2f* get_polygon(const Zones& zones, uint16_t index, uint16_t& count) const;
    static bool get_circle(const Zones& zones, uint8_t index, Vector2f& centre_cm, float& radius_m);

    bool fits_legacy_protocol() const;
    void handle_fetch_point(mavlink_channel_t link, const mavlink_message_t& message);
    Point legacy_point(mavlink_channel_t link, uint8_t index);
    void handle_point(mavlink_channel_t link, const mavlink_fence_point_t& message);
    PointList read_point_list() const;
    void store_point_list(const PointList& list);
    void convert_to_new_storage();

    QX_ParamInt8& _total;
    int8_t _total_seen = 0;

    /// Guards the storage and everything below.
    mutable HAL_Semaphore _semaphore;

    IndexState _index_state = IndexState::STALE;
    std::array<Record, STORAGE.size() / 2> _index{}; ///< a polygon without vertices takes two bytes
    uint16_t _record_count = 0;
    uint16_t _item_count = 0;

    bool _load_attempted = false;
    std::optional<uint32_t> _load_time_ms;
    std::array<Vector2f, MAX_ITEMS> _points_cm{};
    std::array<Point, MAX_ITEMS> _points{};
    uint8_t _point_count = 0;
    bool _return_point_loaded = false;
    Zones _inclusion;
    Zones _exclusion;
};
