// The older fence protocol. Point 0 is the return point, the vertices of one inclusion polygon follow, and the last of
// the FENCE_TOTAL points repeats the first vertex. Each message is stored as it comes.

#include "control/fence/records.h"
#include "mavlink/messages/fence_fetch_point.h"
#include "mavlink/messages/fence_point.h"

#include <algorithm>

using namespace fence_records;

namespace {

// A double, because products reach 1.8e9 at 180 degrees: they fit an `int32_t`, but a float holds
// whole numbers exactly only up to about 16.7 million.
constexpr double UNITS_PER_DEGREE = 1e7;

// Zero is not too few: it means that there is no fence. A negative total passes here as well, and
// is caught by the callers' comparisons with the unsigned count or index.
bool is_too_few(int total)
{
    return total > 0 && total < MIN_LEGACY_TOTAL;
}

// The total must be set before the points are sent, since each message has to repeat it. With a
// total of zero nothing is accepted: the count must then be 0, and any index is past it.
bool is_acceptable(mavlink_channel_t link, const mavlink_fence_point_t& point, int total)
{
    if (is_too_few(total) || total > JQ_PolyFence_loader::max_items()) {
        send_text_to(link, MAV_SEVERITY_WARNING, "Invalid FENCE_TOTAL");
    } else if (point.count != total) {
        send_text_to(link, MAV_SEVERITY_WARNING, "Invalid fence point, bad count (%u vs %u)", unsigned(point.count),
                     unsigned(uint8_t(total)));
    } else if (point.idx >= point.count) {
        send_text_to(link, MAV_SEVERITY_WARNING, "Invalid fence point, index past total (%u >= %u)",
                     unsigned(point.idx), unsigned(point.count));
    } else if (!check_latlng(point.lat, point.lng)) {
        send_text_to(link, MAV_SEVERITY_WARNING, "Invalid fence point, bad lat or lng");
    } else {
        return true;
    }
    return false;
}

} // namespace

void JQ_PolyFence_loader::handle_msg(mavlink_channel_t link, const mavlink_message_t& message)
{
    // Held from reading the stored list to writing it back, so that no other writer comes in
    // between. The semaphore has to be recursive, as `get_return_point` and others take it again.
    // The handlers search the index, hence `ensure_indexed` before each.
    WITH_SEMAPHORE(_semaphore);
    if (message.msgid == mavlink_fence_point_t::ID && ensure_indexed()) {
        handle_point(link, mavlink::decode<mavlink_fence_point_t>(message));
    } else if (message.msgid == mavlink_fence_fetch_point_t::ID && ensure_indexed()) {
        handle_fetch_point(link, message);
    }
}

bool JQ_PolyFence_loader::fits_legacy_protocol() const
{
    // Each search adds one at most, so a second polygon, or any circle, makes the record count
    // larger than the sum. A return point, a polygon and a circle give 3 against 2. An empty store
    // fits, with 0 on both sides.
    return _record_count == (find_record(RETURN_POINT) != nullptr) + (find_record(POLYGON_INCLUSION) != nullptr);
}

void JQ_PolyFence_loader::handle_fetch_point(mavlink_channel_t link, const mavlink_message_t& message)
{
    const uint8_t index = mavlink::decode<mavlink_fence_fetch_point_t>(message).idx;
    const int total = _total;
    if (!fits_legacy_protocol()) {
        send_text_to(link, MAV_SEVERITY_WARNING, "Vehicle contains advanced fences");
    } else if (is_too_few(total)) {
        send_text_to(link, MAV_SEVERITY_WARNING, "Invalid FENCE_TOTAL");
    } else if (index >= total) {
        send_text_to(link, MAV_SEVERITY_WARNING, "Invalid fence point, index past total(%u >= %u)", unsigned(index),
                     unsigned(uint8_t(total)));
    } else {
        // A point that is not stored is still answered, with zeros, so the requester gets a reply
        // for each valid index.
        const Point point = legacy_point(link, index);
        // The cast to float rounds: near 47 degrees its steps are about 38 stored units, so a
        // point that is fetched and sent back can move slightly.
        send_mavlink(link, mavlink_fence_point_t{.target_system = message.sysid,
                                                 .target_component = message.compid,
                                                 .idx = index,
                                                 .count = uint8_t(total),
                                                 .lat = float(point.x / UNITS_PER_DEGREE),
                                                 .lng = float(point.y / UNITS_PER_DEGREE)});
    }
}

JQ_PolyFence_loader::Point JQ_PolyFence_loader::legacy_point(mavlink_channel_t link, uint8_t index)
{
    if (index == 0) {
        Point point;
        // Without a stored return point this can be the middle of the polygon, so what is sent
        // need not be in storage.
        if (!get_return_point(point)) {
            send_text_to(link, MAV_SEVERITY_WARNING, "Failed to get return point");
        }
        return point;
    }
    const Record* const polygon = find_record(POLYGON_INCLUSION);
    // With a total of 6, indices 1 to 4 are vertices 0 to 3, and index 5 is vertex 0 again.
    const size_t vertex = index == _total - 1 ? 0 : index - 1;
    // During an upload the total can promise more vertices than are stored yet.
    const bool stored = polygon != nullptr && vertex < polygon->item_count;
    return stored ? read_point(vertex_offset(polygon->offset, vertex)) : Point();
}

// The fence is rewritten whole, return point first, so that a growing polygon overruns nothing and the vertices that a
// lost message leaves out are zero.
void JQ_PolyFence_loader::handle_point(mavlink_channel_t link, const mavlink_fence_point_t& message)
{
    if (!is_acceptable(link, message, _total)) {
        return;
    }
    // Fences that this protocol cannot express are dropped whole by the first point that arrives.
    PointList list = fits_legacy_protocol() ? read_point_list() : PointList();
    // With 6 points the closing one has index 5 and sets 4 vertices, which cuts off what remains
    // of a longer, older polygon. Other points can only lengthen it: index 3 means at least 3
    // vertices, and index 0 changes nothing.
    if (message.idx == message.count - 1) {
        list.vertex_count = message.idx - 1; // the closing copy is not stored, but says where the polygon ends
    } else {
        list.points[message.idx] = {int32_t(message.lat * UNITS_PER_DEGREE), int32_t(message.lng * UNITS_PER_DEGREE)};
        list.has_return_point |= message.idx == 0;
        list.vertex_count = std::max(list.vertex_count, message.idx);
    }
    store_point_list(list);
}

JQ_PolyFence_loader::PointList JQ_PolyFence_loader::read_point_list() const
{
    PointList list;
    if (const Record* const return_point = find_record(RETURN_POINT)) {
        list.has_return_point = true;
        list.points[0] = read_point(return_point->offset + TYPE_SIZE);
    }
    if (const Record* const polygon = find_record(POLYGON_INCLUSION)) {
        // A polygon stored alone can be one vertex longer than this protocol can describe.
        list.vertex_count = std::min<uint8_t>(polygon->item_count, MAX_ITEMS - LEGACY_EXTRA_POINTS);
        for (size_t i = 0; i < list.vertex_count; i++) {
            list.points[1 + i] = read_point(vertex_offset(polygon->offset, i));
        }
    }
    return list;
}

void JQ_PolyFence_loader::store_point_list(const PointList& list)
{
    // The strict comparison leaves a byte for the end mark, so the longest list always fits and
    // `store` cannot fail for lack of room.
    static_assert(vertex_offset(FIRST_RECORD + RETURN_POINT_SIZE, MAX_ITEMS - LEGACY_EXTRA_POINTS) < STORAGE.size());

    std::array<JQ_PolyFenceItem, MAX_ITEMS> items;
    size_t count = 0;
    // Slot 0 is the return point and vertices start at slot 1, so the last index equals the vertex
    // count: 4 vertices with a return point make 5 items.
    for (size_t i = list.has_return_point ? 0 : 1; i <= list.vertex_count; i++) {
        items[count++] = {i == 0 ? RETURN_POINT : POLYGON_INCLUSION, list.points[i].x, list.points[i].y,
                          list.vertex_count};
    }
    // The list skips the validation in `write_fence`, because an upload in progress is stored with
    // too few vertices. `load_polygon` refuses it until there are enough.
    store({items.data(), count});
}

// The older storage format is the protocol's list of points, bare.
void JQ_PolyFence_loader::convert_to_new_storage()
{
    const int total = std::clamp<int>(_total, 0, MAX_ITEMS);
    _total.set(int8_t(total));

    PointList list;
    if (total >= MIN_LEGACY_TOTAL) {
        list.has_return_point = true;
        list.vertex_count = uint8_t(total - LEGACY_EXTRA_POINTS);
        // The old list starts at offset 0, where the new format puts its mark, so it must be read
        // completely before anything is stored. A total of 6 reads points 0 to 4 and leaves out
        // the closing copy.
        for (size_t i = 0; i <= list.vertex_count; i++) {
            list.points[i] = read_point(i * POINT_SIZE);
        }
    }
    // An empty list is stored too: that writes the format mark, without which the next indexing
    // would convert again.
    store_point_list(list);
}
