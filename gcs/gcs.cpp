/*
 * Opens a MAVLink channel for each port found and shares the work out among them. open_channel
 * appends to one array, and sending, receiving and broadcasting walk its filled part through
 * links(). update_receive reads the links in a fixed order, while update_send passes the first
 * turn from one to the next. Status texts go their own way: send_textv formats one, chooses its
 * channels, queues it in the shared services and copies its start to the log, the radio telemetry
 * and the notifier.
 */
#include "gcs/gcs.h"

#include "accessories/notify/notify.h"
#include "accessories/telemetry/telemetry.h"
#include "core/board_config/board_config.h"
#include "core/internal_error/internal_error.h"
#include "core/param/listener.h"
#include "core/rtc/rtc.h"
#include "core/scheduler/scheduler.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/routing.h"
#include "gcs/services.h"
#include "logging/log_record.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/util.h"

namespace {

// For each link, not for the whole pass: five busy links can take 5 ms. A link looks at the clock
// only after a frame or a chunk, so a slow handler can overrun this.
constexpr uint32_t RECEIVE_BUDGET_US = 1000;

void announce_parameter(const char* name, qx_var_type type, float value)
{
    gcs().send_parameter_value(name, type, value);
}

QX_HAL::UARTDriver* find_mavlink_port(uint8_t instance)
{
    return QX::serialmanager().find_serial(QX_SerialManager::SerialProtocol_MAVLink, instance);
}

/// Gives the start of a status text to those that have room for no more than one chunk.
void copy_text_to_listeners(MAV_SEVERITY severity, const char* text)
{
    char first_piece[StatusTextQueue::CHUNK_LENGTH + 1];
    QX_HAL::Util::snprintf(first_piece, sizeof first_piece, "%s", text);

    // The text goes in as an argument, so a percent sign in it is not taken for a format.
    log_message("%s", first_piece);
    telemetry::queue_status_text(severity, first_piece);
    if (QX_Notify* const notify = QX::notify()) {
        notify->send_text(first_piece);
    }
}

} // namespace

GCS::GCS() : _services(new LinkServices)
{
    _singleton = this;
    set_param_listener(announce_parameter);
    QX_BoardConfig::set_link_service(Functor<void>::bind<&GCS::service_link>(this));
}

GCS::~GCS()
{
    // Both callbacks lead to the channels through this object, so they are detached before the
    // channels and the services are deleted.
    QX_BoardConfig::set_link_service(nullptr);
    set_param_listener(nullptr);
    for (GCS_MAVLINK* const link : links()) {
        delete link;
    }
    delete _services;
    _singleton = nullptr;
}

void GCS::init()
{
    mavlink_system.sysid = sysid_this_mav();
    if (QX_RTC* const rtc = QX_RTC::get_singleton()) {
        rtc->set_listener(Functor<void, uint64_t>::bind<&SigningKeeper::update_signing_timestamp>(&_services->signing));
    }
}

void GCS::setup_console()
{
    if (QX_HAL::UARTDriver* const port = find_mavlink_port(0)) {
        open_channel(chan_parameters[0], *port);
    }
}

void GCS::setup_uarts()
{
    for (uint8_t instance = 1; instance < MAVLINK_COMM_NUM_BUFFERS; instance++) {
        QX_HAL::UARTDriver* const port = find_mavlink_port(instance);
        if (port == nullptr) {
            break;
        }
        open_channel(chan_parameters[instance], *port);
    }
    telemetry::start_radio_protocols();
}

void GCS::open_channel(GCS_MAVLINK_Parameters& parameters, QX_HAL::UARTDriver& port)
{
    const uint8_t slot = _num_gcs;
    if (slot >= MAVLINK_COMM_NUM_BUFFERS) {
        return;
    }
    GCS_MAVLINK* const link = new_gcs_mavlink_backend(parameters, port);
    if (link == nullptr || !link->init(slot)) {
        // The count has not been raised, so a link that failed was never visible to others and its
        // slot goes to the next port.
        delete link;
        return;
    }
    // The pointer goes in before the count is raised. Another thread that calls links() in between
    // sees one channel fewer, not a null entry.
    _chan[slot] = link;
    _num_gcs++;
}

GCS_MAVLINK* GCS::chan(uint8_t index)
{
    if (index >= _num_gcs) {
        QX_INTERNAL_ERROR(gcs_offset);
        return nullptr;
    }
    return _chan[index];
}

const GCS_MAVLINK* GCS::chan(uint8_t index) const
{
    return const_cast<GCS*>(this)->chan(index);
}

// With three links and the turn at 2, the order is 2, 0, 1. The span and the first index are read
// once, so a turn that moves on meanwhile neither skips nor repeats a link. Without links the loop
// body, and so the division by zero, is not reached.
template <typename Serve>
void GCS::for_each_link_in_turn(Serve serve)
{
    const auto open = links();
    const size_t first = _first_to_service;
    for (size_t i = 0; i < open.size(); i++) {
        serve(*open[(first + i) % open.size()]);
    }
}

void GCS::update_receive()
{
    for (GCS_MAVLINK* const link : links()) {
        if (!link->locked()) {
            link->update_receive(RECEIVE_BUDGET_US);
        }
    }
    _services->passthru.update_passthru();
    telemetry::serve_radio_requests();
}

void GCS::update_send()
{
    _update_send_has_run = true;
    _services->item_transfers.update();

    for_each_link_in_turn([](GCS_MAVLINK& link) { link.update_send(); });
    service_statustext();

    // With three channels this runs 0, 1, 2, 0. With none it stays at 0, as 1 is not below 0.
    const uint8_t next = _first_to_service + 1;
    _first_to_service = next < _num_gcs ? next : 0;
}

void GCS::service_link()
{
    update_receive();
    update_send();
}

// Without a scheduler, in a delay callback or in a configuration error the answer is false, so the
// time budget holds nothing back there. Otherwise, with the default reserve of 200 us, 150 us left
// is out of time and 200 us is not.
bool GCS::out_of_time() const
{
    const QX_Scheduler* const tasks = QX_Scheduler::get_singleton();
    if (tasks == nullptr || hal.scheduler->in_delay_callback() || QX_BoardConfig::in_config_error()) {
        return false;
    }
    return tasks->time_available_usec() < min_loop_time_remaining_for_message_send_us();
}

void GCS::send_text(MAV_SEVERITY severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    send_textv(severity, format, arguments);
    va_end(arguments);
}

void GCS::send_textv(MAV_SEVERITY severity, const char* format, va_list arguments)
{
    send_textv(severity, format, arguments, ALL_CHANNELS);
}

void GCS::send_textv(MAV_SEVERITY severity, const char* format, va_list arguments, uint8_t channel_mask)
{
    char text[StatusTextQueue::MAX_TEXT_LENGTH + 1];
    QX_HAL::Util::vsnprintf(text, sizeof text, format, arguments);

    // The caller's mask can only narrow the choice: a text for channel 1 alone, while only 0 and 2
    // qualify, is queued with an empty mask. The copy to the listeners below ignores the mask.
    _services->texts.push(severity, text, channel_mask & statustext_send_channel_mask(), pilot_channel_mask());
    copy_text_to_listeners(severity, text);

    // The send task does not run yet.
    if (!vehicle_initialised()) {
        service_statustext();
    }
}

// The start-up's delays serve the links long before any of them streams, so the start-up as a whole, not only the time
// before the first service, is for everyone: a station at a port's fixed address listens from the first text, though it
// has neither spoken nor been streamed to. A port without a peer yet keeps nothing, so an absent station costs nothing.
uint8_t GCS::statustext_send_channel_mask() const
{
    const bool everyone = !_update_send_has_run || !vehicle_initialised();
    uint8_t mask = 0;
    for (const GCS_MAVLINK* const link : links()) {
        // After start-up, with channel 0 active and public, 1 active but private and 2 silent,
        // only channel 0 gets its bit. During start-up all three do, the private one included.
        if (everyone || ((link->is_active() || link->is_streaming()) && !link->is_private())) {
            mask |= channel_bit(link->get_chan());
        }
    }
    return mask;
}

// Until the pilot's station has been heard, any channel may be the one it listens on.
uint8_t GCS::pilot_channel_mask() const
{
    const auto channels = links();
    if (channels.empty()) {
        // A text may come before the first port is open, and front() of an empty span is
        // undefined.
        return ALL_CHANNELS;
    }
    const uint8_t heard = mavlink_routing().channels_of_system(channels.front()->sysid_my_gcs());
    return heard != 0 ? heard : ALL_CHANNELS;
}

void GCS::service_statustext()
{
    for_each_link_in_turn([this](GCS_MAVLINK& link) { _services->texts.send_waiting(link.get_chan()); });
    _services->texts.prune();
}

void GCS::send_message(qx_message kind)
{
    // Only queues the kind with each link's scheduler; the message goes out from that link's
    // update_send.
    for (GCS_MAVLINK* const link : links()) {
        link->send_message(kind);
    }
}

void GCS::send_mission_item_reached_message(uint16_t mission_index)
{
    for (GCS_MAVLINK* const link : links()) {
        // The queued kind carries no index, so the index is stored first; otherwise a send in
        // between could report the previous item.
        link->parts().telemetry.set_mission_item_reached(mission_index);
        link->send_message(MSG_MISSION_ITEM_REACHED);
    }
}

void GCS::send_named_float(const char* name, float value) const
{
    for (const GCS_MAVLINK* const link : links()) {
        // Streaming alone is not enough here, unlike for status texts. The result of the send is
        // ignored, so a link without room misses this value.
        if (link->is_active() && !link->is_private()) {
            link->send_named_float(name, value);
        }
    }
}

void GCS::send_parameter_value(const char* name, qx_var_type type, float value) const
{
    for (const GCS_MAVLINK* const link : links()) {
        // Private channels are included, unlike for named floats. The value is logged once, even
        // when no channel is active.
        if (link->is_active()) {
            link->parts().parameters.send_parameter_value(name, type, value);
        }
    }
    log_parameter(name, value);
}

MAV_RESULT GCS::set_message_interval(uint8_t port_number, uint32_t mavlink_id, int32_t interval_us)
{
    const QX_HAL::UARTDriver* const port = QX::serialmanager().get_serial_by_id(port_number);
    for (GCS_MAVLINK* const link : links()) {
        // Ports are compared by address. An unknown port number that gives null matches no link,
        // and the request fails.
        if (&link->get_uart() == port) {
            return link->set_message_interval(mavlink_id, interval_us);
        }
    }
    return MAV_RESULT_FAILED;
}

// Does nothing in a program without a link, where gcs() would dereference null.
void send_message(qx_message kind)
{
    if (GCS* const link = GCS::get_singleton()) {
        link->send_message(kind);
    }
}

void send_named_float(const char* name, float value)
{
    if (const GCS* const link = GCS::get_singleton()) {
        link->send_named_float(name, value);
    }
}
