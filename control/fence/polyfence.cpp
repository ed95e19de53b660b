// Indexing, reading and writing the stored fences.

#include "control/fence/polyfence.h"

#include "control/fence/records.h"
#include "core/bytes/byte_writer.h"
#include "core/internal_error/internal_error.h"
#include "gcs/status_text.h"

#include <algorithm>

using namespace fence_records;

namespace {

using Items = std::span<const JQ_PolyFenceItem>;

/// A radius this close to whole metres is stored as an integer.
constexpr float WHOLE_RADIUS_TOLERANCE_M = 0.001f;

/// Follows a list of items, and tells the operator what is wrong with it.
class Validator {
public:
    // Use a new validator for each list, because the counts carry over from item to item. Unknown
    // types are passed over, as they are in `encode_fence`, so they take no part in the vertex
    // count.
    bool accepts(Items items)
    {
        for (const JQ_PolyFenceItem& item : items) {
            if (is_known(item.type) && !accept(item)) {
                return false;
            }
        }
        // The list ended in the middle of a polygon.
        if (_vertices_expected != 0) {
            send_text(MAV_SEVERITY_INFO, "Incorrect item count");
            return false;
        }
        return true;
    }

private:
    bool accept(const JQ_PolyFenceItem& item)
    {
        // Integer radii exist only in storage: `encode_circle` chooses them and `get_item` turns
        // them back, so an item that carries one comes from a mistake in the program.
        if (has_integer_radius(item.type)) {
            QX_INTERNAL_ERROR(flow_of_ctrl);
            return false;
        }
        // An end mark among the items would make `scan_records` stop there and lose the records
        // behind it.
        if (item.type == END_OF_STORAGE || !(is_polygon(item.type) ? accept_vertex(item) : accept_single(item))) {
            return false;
        }
        return check_latlng(item.lat, item.lng) || refuse("Bad lat or lon");
    }

    bool accept_vertex(const JQ_PolyFenceItem& item)
    {
        if (item.vertex_count < MIN_VERTICES) {
            send_text(MAV_SEVERITY_WARNING, "Invalid vertex count (%u)", unsigned(item.vertex_count));
            return false;
        }
        // Zero means that the previous polygon is complete. For 4 vertices the count runs 4, 3, 2,
        // 1, 0, and the next vertex opens a new polygon, which is how two neighbours of the same
        // type are told apart.
        if (_vertices_expected == 0) {
            _first_vertex = item;
            _vertices_expected = item.vertex_count;
        }
        if (item.type != _first_vertex.type) {
            send_text(MAV_SEVERITY_WARNING, "Received incorrect vertex type (want=%u got=%u)",
                      unsigned(_first_vertex.type), unsigned(item.type));
            return false;
        }
        if (item.vertex_count != _first_vertex.vertex_count) {
            send_text(MAV_SEVERITY_WARNING, "Unexpected vertex count want=%u got=%u\n",
                      unsigned(_first_vertex.vertex_count), unsigned(item.vertex_count));
            return false;
        }
        _vertices_expected--;
        return true;
    }

    bool accept_single(const JQ_PolyFenceItem& item)
    {
        // A polygon is stored as one block, so nothing may come between its vertices.
        if (_vertices_expected != 0) {
            send_text(MAV_SEVERITY_WARNING, "Received incorrect type (want=%u got=%u)", unsigned(_first_vertex.type),
                      unsigned(item.type));
            return false;
        }
        if (item.type == RETURN_POINT) {
            return ++_return_points == 1 || refuse("Multiple return points");
        }
        return is_valid_radius(item.radius_m) || refuse("Non-positive circle radius");
    }

    static bool refuse(const char* reason)
    {
        send_text(MAV_SEVERITY_WARNING, "%s", reason);
        return false;
    }

    // Has meaning only while `_vertices_expected` is not zero.
    JQ_PolyFenceItem _first_vertex;
    unsigned _vertices_expected = 0;
    unsigned _return_points = 0;
};

void encode_point(ByteWriter& out, const JQ_PolyFenceItem& item)
{
    out.i32_le(item.lat);
    out.i32_le(item.lng);
}

void encode_circle(ByteWriter& out, const JQ_PolyFenceItem& item)
{
    // A radius that would come back as zero stays a float.
    const auto whole_m = saturate_cast<uint32_t>(item.radius_m);
    // 50.0004 m is stored as the integer 50, but 49.9996 m is cut to 49, misses by 0.9996 and
    // stays a float. Both forms take the same space, so `scan_records` needs one size for circles.
    if (whole_m > 0 && item.radius_m - float(whole_m) < WHOLE_RADIUS_TOLERANCE_M) {
        out.u8(uint8_t(is_inclusion(item.type) ? CIRCLE_INCLUSION_INT : CIRCLE_EXCLUSION_INT));
        encode_point(out, item);
        out.u32_le(whole_m);
    } else {
        out.u8(uint8_t(item.type));
        encode_point(out, item);
        out.f32_le(item.radius_m);
    }
}

/// The whole storage area's content, for a valid list.
void encode_fence(ByteWriter& out, Items items)
{
    out.u32_le(FORMAT_MARK);
    unsigned vertices_left = 0;
    for (const JQ_PolyFenceItem& item : items) {
        if (is_polygon(item.type)) {
            // Only the first vertex writes the type and count. A polygon of 4 takes 2 bytes and
            // then 4 points of 8 bytes, 34 in all.
            if (vertices_left == 0) {
                vertices_left = item.vertex_count;
                out.u8(uint8_t(item.type));
                out.u8(item.vertex_count);
            }
            encode_point(out, item);
            vertices_left--;
        } else if (item.type == RETURN_POINT) {
            out.u8(uint8_t(item.type));
            encode_point(out, item);
        } else if (is_known(item.type)) {
            encode_circle(out, item);
        }
    }
    // Without this mark `scan_records` reports the storage as corrupt.
    out.u8(uint8_t(END_OF_STORAGE));
}

int8_t legacy_total(Items items)
{
    int points = 0;
    for (const JQ_PolyFenceItem& item : items) {
        // Circles count as well as vertices; only the return point is left out.
        points += is_known(item.type) && item.type != RETURN_POINT;
    }
    return int8_t(points >= MIN_VERTICES ? points + LEGACY_EXTRA_POINTS : 0);
}

/// The middle of the polygon's bounding box. A vertex at zero is one that a legacy upload has not sent yet.
bool polygon_middle(size_t record, uint8_t vertex_count, Vector2i& middle)
{
    // Starts inside out, so that the first vertex sets both corners.
    Vector2i low(INT32_MAX, INT32_MAX);
    Vector2i high(INT32_MIN, INT32_MIN);
    for (size_t i = 0; i < vertex_count; i++) {
        const Vector2i vertex = read_point(vertex_offset(record, i));
        if (vertex == Vector2i()) {
            return false;
        }
        low = {std::min(low.x, vertex.x), std::min(low.y, vertex.y)};
        high = {std::max(high.x, vertex.x), std::max(high.y, vertex.y)};
    }
    // Halved before adding, because two longitudes near 170 degrees sum to 3.4e9, beyond an
    // `int32_t`. Rounding costs one unit at most.
    middle = high / 2 + low / 2;
    return true;
}

} // namespace

void JQ_PolyFence_loader::init()
{
    WITH_SEMAPHORE(_semaphore);
    ensure_indexed();
    // Read after indexing, since converting old storage can change the total; `update` would
    // otherwise see that as a change from outside.
    _total_seen = _total;
}

void JQ_PolyFence_loader::update()
{
    WITH_SEMAPHORE(_semaphore);
    if (const int8_t total = _total; total != _total_seen) {
        _total_seen = total;
        // Setting the total to zero erases the fences. The second test avoids a write when there
        // is nothing to erase.
        if (total == 0 && num_stored_records() > 0) {
            store({});
        }
    }
    // The order matters: indexing after a store clears `_load_attempted`, and so brings about the
    // reload.
    if (ensure_indexed() && !_load_attempted) {
        load_from_eeprom();
    }
}

bool JQ_PolyFence_loader::ensure_indexed()
{
    // Corrupt storage is not scanned again until something is stored, so the warning does not
    // repeat at every call.
    return _index_state == IndexState::STALE ? index_eeprom() : _index_state == IndexState::VALID;
}

bool JQ_PolyFence_loader::index_eeprom()
{
    WITH_SEMAPHORE(_semaphore);
    if (STORAGE.read_uint32(0) != FORMAT_MARK) {
        convert_to_new_storage();
    }
    // The scan appends to the index, so it must start from an empty one.
    void_index();
    if (!scan_records()) {
        // Drops the records found before the fault. It also marks the index stale, so the corrupt
        // state has to be set afterwards.
        void_index();
        _index_state = IndexState::CORRUPT;
        return false;
    }
    _index_state = IndexState::VALID;
    return true;
}

bool JQ_PolyFence_loader::scan_records()
{
    // Each record's length leads to the next. A return point and a polygon of 4 lie at offsets 4
    // and 13, with the end mark at 47. Only that mark is success; an unknown type or the end of
    // the area is not.
    for (size_t offset = FIRST_RECORD; offset < STORAGE.size();) {
        const auto type = Type(STORAGE.read_byte(offset));
        if (!is_known(type)) {
            break;
        }
        if (type == END_OF_STORAGE) {
            return true;
        }

        const uint8_t items = is_polygon(type) ? STORAGE.read_byte(offset + TYPE_SIZE) : 1;
        _index[_record_count++] = {.type = type, .item_count = items, .offset = uint16_t(offset)};
        _item_count += items;
        if (is_polygon(type)) {
            offset = vertex_offset(offset, items);
        } else {
            offset += type == RETURN_POINT ? RETURN_POINT_SIZE : CIRCLE_SIZE;
        }
    }
    send_text(MAV_SEVERITY_WARNING, "Fence corrupt");
    return false;
}

void JQ_PolyFence_loader::void_index()
{
    _index_state = IndexState::STALE;
    _record_count = 0;
    _item_count = 0;
    // Lets `update` load the new content. Until then the fences already in memory stay in force.
    _load_attempted = false;
}

bool JQ_PolyFence_loader::store(Items items)
{
    // Built in memory first, so a list that does not fit leaves the storage untouched. The caller
    // holds the semaphore and answers for the list's validity.
    std::array<uint8_t, STORAGE.size()> image{};
    ByteWriter out(image);
    encode_fence(out, items);
    if (!out.ok()) {
        send_text(MAV_SEVERITY_WARNING, "Fence exceeds storage size");
        return false;
    }
    // Only the used part is written. Older bytes may remain behind the end mark, where the scan
    // never gets.
    STORAGE.write_block(0, image.data(), out.size());
    void_index();
    return true;
}

bool JQ_PolyFence_loader::write_fence(const JQ_PolyFenceItem* items, uint16_t count)
{
    const Items list(items, count);
    if (!Validator().accepts(list)) {
        send_text(MAV_SEVERITY_WARNING, "Fence validation failed");
        return false;
    }
    WITH_SEMAPHORE(_semaphore);
    if (!store(list)) {
        return false;
    }
    // Noting the value keeps `update` from taking a zero for the operator's request to erase.
    _total_seen = legacy_total(list);
    _total.set_and_save(_total_seen);
    // True means stored and readable, not yet loaded: that happens in the next `update` that has
    // an origin.
    return ensure_indexed();
}

uint16_t JQ_PolyFence_loader::num_stored_items()
{
    WITH_SEMAPHORE(_semaphore);
    // Each vertex is an item, so a return point, a polygon of 4 and a circle make 6 items but 3
    // records. Corrupt storage counts as empty.
    return ensure_indexed() ? _item_count : 0;
}

uint16_t JQ_PolyFence_loader::num_stored_records()
{
    WITH_SEMAPHORE(_semaphore);
    return ensure_indexed() ? _record_count : 0;
}

const JQ_PolyFence_loader::Record* JQ_PolyFence_loader::find_record(Type type) const
{
    // Needs a valid index and the semaphore. The result points into the index and is void once
    // that is rebuilt.
    for (const Record& record : records()) {
        if (record.type == type) {
            return &record;
        }
    }
    return nullptr;
}

bool JQ_PolyFence_loader::get_item(uint16_t seq, JQ_PolyFenceItem& item)
{
    WITH_SEMAPHORE(_semaphore);
    if (seq >= num_stored_items()) {
        return false;
    }
    const Record* record = _index.data();
    // With a return point and then a polygon of 4, `seq` 3 becomes 2 after the first record and
    // picks vertex 2. The check against the item count guarantees that the loop ends within the
    // index.
    for (; seq >= record->item_count; record++) {
        seq -= record->item_count;
    }

    const Type type = record->type;
    const Point point = read_point(is_polygon(type) ? vertex_offset(record->offset, seq) : record->offset + TYPE_SIZE);
    item = {.type = type, .lat = point.x, .lng = point.y};
    if (is_polygon(type)) {
        item.vertex_count = record->item_count;
    } else if (type != RETURN_POINT) {
        // Hides the storage form, so that items read here can be given back to `write_fence`,
        // which refuses integer types.
        item.type = is_inclusion(type) ? CIRCLE_INCLUSION : CIRCLE_EXCLUSION;
        item.radius_m = read_radius_m(record->offset, type);
    }
    return true;
}

bool JQ_PolyFence_loader::get_return_point(Point& point)
{
    WITH_SEMAPHORE(_semaphore);
    if (!ensure_indexed()) {
        return false;
    }
    if (const Record* const stored = find_record(RETURN_POINT)) {
        point = read_point(stored->offset + TYPE_SIZE);
        return true;
    }
    // Without a stored return point, the first inclusion polygon with enough vertices, none of
    // them zero, supplies its middle. Circles and exclusion polygons do not, and `point` is then
    // left unchanged.
    for (const Record& record : records()) {
        if (record.type == POLYGON_INCLUSION && record.item_count >= MIN_VERTICES &&
            polygon_middle(record.offset, record.item_count, point)) {
            return true;
        }
    }
    return false;
}
