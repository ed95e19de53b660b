#include <cmath>

#include "core/math/scalar.h"
#include "core/param/defaults.h"
#include "core/param/record_store.h"
#include "core/param/tree.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/ring_buffer.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"

using namespace param_tree;

namespace {

struct param_save {
    QX_Param* param = nullptr;
    bool force = false;

    bool operator==(const param_save&) const = default;
};

constexpr uint32_t SAVE_QUEUE_LENGTH = 30;
ObjectBuffer_TS<param_save> save_queue(SAVE_QUEUE_LENGTH);
std::atomic<bool> io_thread_serves_saves{false};
/// Threads storing requests they have taken out of the queue: an empty queue alone does not mean that all is stored.
std::atomic<int> saves_in_hand{0};

/// Held from reading a value to storing it, so that of two threads saving one parameter the later value is kept.
HAL_Semaphore save_semaphore;

/// Why a value is in force only until the next start, as the pilot is told it.
enum class Unsaved : uint8_t { QUEUE_FULL, STORAGE_FULL, STORAGE_DAMAGED };
constexpr const char* UNSAVED_REASONS[] = {"queue full", "storage full", "bad storage"};

/// One warning a second at most: an upload or a burst of sets that all fail would otherwise crowd out the other texts.
constexpr uint32_t UNSAVED_WARNING_INTERVAL_MS = 1000;
// Relaxed, both: threads that race may both warn, which does no harm.
std::atomic<bool> warned_of_unsaved{false};
std::atomic<uint32_t> unsaved_warning_ms{0};

void warn_unsaved(const Place& place, Unsaved reason)
{
    const uint32_t now_ms = QX_HAL::millis();
    if (warned_of_unsaved.load(std::memory_order_relaxed) &&
        now_ms - unsaved_warning_ms.load(std::memory_order_relaxed) < UNSAVED_WARNING_INTERVAL_MS) {
        return;
    }
    warned_of_unsaved.store(true, std::memory_order_relaxed);
    unsaved_warning_ms.store(now_ms, std::memory_order_relaxed);

    send_text(MAV_SEVERITY_WARNING, "Param not saved, %s (%s)", UNSAVED_REASONS[static_cast<uint8_t>(reason)],
              place.node.name(place.part).data());
}

RecordId record_id(const Node& node)
{
    return {node.key(), node.group_element, node.type()};
}

/// A float that is not finite, which an earlier build or a damaged file may have left, is no value that any setting
/// works with: the default stays, and the record with it, so that the file keeps what it held.
bool usable(const Node& node, const ParamValue& value)
{
    if (value.is_finite()) {
        return true;
    }
    hal.console->printf("Param %s stored not finite, default kept\n", node.name(0).data());
    return false;
}

bool load_stored(const Node& node)
{
    const std::optional<ParamValue> value = parameter_records.read(record_id(node));
    if (!value || !usable(node, *value)) {
        return false;
    }
    value->copy_to(node.param());
    return true;
}

/// A record that matches nothing stays in storage: another version of the program may know it.
void load_record(const RecordId& id, const ParamValue& value)
{
    if (const auto node = search_under(top_row(id.key), [&](const Node& each) { return record_id(each) == id; })) {
        if (usable(*node, value)) {
            value.copy_to(node->param());
        }
    }
}

/// Whether a value is close enough to its default to need no record. Vectors always need one.
bool is_at_default(const Node& node, const ParamValue& stored)
{
    constexpr double RELATIVE_TOLERANCE = 1e-4;
    const double value = stored.number();
    const double difference = std::fabs(value - default_of(node.param(), node.row()));
    if (is_zero(static_cast<float>(difference))) {
        return true;
    }
    return node.type() != VarType_Int32 && difference < std::fabs(value) * RELATIVE_TOLERANCE;
}

RecordStore::Result store(const Node& node, bool force)
{
    WITH_SEMAPHORE(save_semaphore);
    const ParamValue value(node.type(), node.param());
    return parameter_records.write(record_id(node), value, force || !is_at_default(node, value));
}

void store_queued_saves()
{
    ++saves_in_hand;
    for (param_save request; save_queue.pop(request);) {
        request.param->save_sync(request.force, true);
    }
    --saves_in_hand;
}

/// False when the save is lost: the armed main thread does not wait for room.
bool queue_save(QX_Param& param, bool force)
{
    const param_save request{&param, force};
    if (param_save oldest; save_queue.peek(oldest) && oldest == request) {
        return true;
    }
    while (!save_queue.push(request)) {
        if (hal.util->get_soft_armed() && hal.scheduler->in_main_thread()) {
            return false; // losing a save is better than stalling the control loop
        }
        const ExpectDelay expected(1);
        hal.scheduler->delay_microseconds(500);
    }
    return true;
}

/// Turns a retired parameter's value into its successor's.
void convert(const ParamValue& old, QX_Param& successor, qx_var_type type, float scale, uint8_t flags)
{
    float value = static_cast<float>(old.number());
    if ((flags & QX_Param::CONVERT_REVERSE) != 0) {
        value = is_equal(value, -1.0f) ? 1 : 0;
    }
    value *= scale;
    if (!is_equal(value, successor.cast_to_float(type))) {
        assign_truncated(successor, type, value);
    }
}

std::optional<ParamValue> read_retired(const QX_Param::ConversionInfo& info)
{
    return parameter_records.read({info.old_key, info.old_group_element, info.type});
}

} // namespace

void QX_Param::setup()
{
    parameter_records.setup();
}

void QX_Param::erase_all()
{
    parameter_records.erase();
}

uint16_t QX_Param::storage_used()
{
    return parameter_records.used();
}

uint16_t QX_Param::storage_size()
{
    return parameter_records.size();
}

bool QX_Param::load_all()
{
    load_default_overrides();
    const bool whole = parameter_records.for_each(load_record);
    if (!whole) {
        PARAM_COMPLAIN("%s:%d: no sentinal in load_all\n");
    }
    invalidate_count();

    if (!io_thread_serves_saves.exchange(true)) {
        hal.scheduler->register_io_process(Functor<void>::bind<save_io_handler>());
        hal.scheduler->register_shutdown_process(Functor<void>::bind<store_queued_saves>());
    }
    return whole;
}

bool QX_Param::load()
{
    const std::optional<Place> place = find_var_info(*this);
    if (!place) {
        return false;
    }
    const Node& node = place->node;
    if (load_stored(node)) {
        return true;
    }
    for (uint8_t part = 0; part <= node.last_part(); ++part) {
        if (place->part == 0 || place->part == part) {
            restore_default(node.part(part), node.part_type(part), node.row());
        }
    }
    return false;
}

void QX_Param::load_object_from_eeprom(void* object, const GroupInfo* table)
{
    const std::optional<Node> group = search(
        [&](const Node& node) { return node.is_group() && node.address == object && table_of(node.row()) == table; });
    if (!group) {
        hal.console->printf("ERROR: Unable to find param pointer\n");
        return;
    }
    walk(*group, [](const Node& node) {
        if (!node.is_group()) {
            load_stored(node);
        }
        return Walk::ONWARD;
    });
    invalidate_count();
}

bool QX_Param::configured_in_storage() const
{
    const std::optional<Place> place = find_var_info(*this);
    return place && parameter_records.read(record_id(place->node)).has_value();
}

bool QX_Param::configured() const
{
    const std::optional<Place> place = find_var_info(*this);
    if (!place) {
        return false;
    }
    for (uint8_t part = 0; part <= place->node.last_part(); ++part) {
        if ((place->part == 0 || place->part == part) && has_override(place->node.part(part))) {
            return true;
        }
    }
    return parameter_records.read(record_id(place->node)).has_value();
}

bool QX_Param::save(bool force)
{
    // Until then nothing would empty the queue, and loading would overwrite the value that waits in it.
    if (!io_thread_serves_saves) {
        return save_sync(force, true);
    }
    if (queue_save(*this, force)) {
        return true;
    }
    // The value stays in force until the next start. Whoever set it is told the value, as a stored one is announced,
    // and the pilot that it will not last.
    if (const std::optional<Place> place = find_var_info(*this)) {
        send_parameter(*place);
        warn_unsaved(*place, Unsaved::QUEUE_FULL);
    }
    return false;
}

bool QX_Param::try_save(bool force)
{
    return io_thread_serves_saves ? queue_save(*this, force) : save_sync(force, true);
}

bool QX_Param::save_sync(bool force, bool report)
{
    const std::optional<Place> place = find_var_info(*this);
    if (!place) {
        return false;
    }
    if (place->node.is_enable_switch()) {
        invalidate_count();
    }
    const RecordStore::Result result = store(place->node, force);
    if (result == RecordStore::Result::FULL) {
        hal.console->printf("EEPROM full\n");
    }
    // A value that found no place is reported too: it is the one in force until the next start, and without a report
    // the station that set it would wait for an answer that never comes.
    if (report) {
        send_parameter(*place);
    }
    if (result == RecordStore::Result::FULL || result == RecordStore::Result::CORRUPT) {
        warn_unsaved(*place, result == RecordStore::Result::FULL ? Unsaved::STORAGE_FULL : Unsaved::STORAGE_DAMAGED);
        return false;
    }
    return true;
}

void QX_Param::save_io_handler()
{
    store_queued_saves();
    if (hal.scheduler->is_system_initialized()) {
        count_parameters(); // so that the main thread finds the count ready
    }
}

void QX_Param::flush()
{
    constexpr int MAX_CHECKS = 200;
    constexpr uint16_t CHECK_INTERVAL_MS = 10;
    // The queue is asked first: a request that it no longer holds is by then in hand.
    for (int check = 0; check < MAX_CHECKS && (!save_queue.is_empty() || saves_in_hand != 0); ++check) {
        const ExpectDelay expected(CHECK_INTERVAL_MS);
        hal.scheduler->delay(CHECK_INTERVAL_MS);
    }
}

bool QX_Param::find_old_parameter(const ConversionInfo* info, QX_Param* value)
{
    const std::optional<ParamValue> old = read_retired(*info);
    if (old) {
        old->copy_to(*value);
    }
    return old.has_value();
}

void QX_Param::convert_old_parameter(const ConversionInfo* info, float scale, uint8_t flags)
{
    const std::optional<ParamValue> old = read_retired(*info);
    if (!old) {
        return;
    }
    qx_var_type type = VarType_None;
    QX_Param* successor = find(info->new_name, &type);
    if (successor == nullptr) {
        hal.console->printf("Unknown conversion '%s'\n", info->new_name);
        return;
    }
    if ((flags & CONVERT_FORCE) == 0 && successor->configured_in_storage()) {
        return;
    }

    if (type == old->type() && is_equal(scale, 1.0f) && flags == 0) {
        if (*old != ParamValue(type, *successor)) {
            old->copy_to(*successor);
        }
    } else if (!ParamValue::is_scalar(type) || !ParamValue::is_scalar(old->type())) {
        hal.console->printf("Bad conversion type '%s'\n", info->new_name);
        return;
    } else {
        convert(*old, *successor, type, scale, flags);
    }
    // Stored even when it equals the table's default: it was chosen, and a vehicle's default must not replace it.
    successor->save(true);
}

void QX_Param::convert_old_parameters(const ConversionInfo* table, size_t count, uint8_t flags)
{
    for (const ConversionInfo& info : std::span(table, count)) {
        convert_old_parameter(&info, 1.0f, flags);
    }
    flush();
}

bool QX_Param::convert_parameter_width(qx_var_type old_type)
{
    const std::optional<Place> place = find_var_info(*this);
    if (!place || !ParamValue::is_scalar(place->node.type()) || !ParamValue::is_scalar(old_type) ||
        configured_in_storage()) {
        return false;
    }
    const Node& node = place->node;
    const std::optional<ParamValue> old = parameter_records.read({node.key(), node.group_element, old_type});
    if (!old) {
        return false;
    }
    assign_truncated(*this, node.type(), static_cast<float>(old->number()));
    save(true);
    return true;
}
