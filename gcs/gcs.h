#pragma once

#include "gcs/channel.h"
#include "gcs/qx_message.h"
#include "gcs/status_text.h"
#include "gcs/streams.h"
#include "mavlink/enums/mav_result.h"
#include "mavlink/enums/mav_type.h"

#include <atomic>

class GCS_MAVLINK;
struct LinkServices;

namespace QX_HAL {
class UARTDriver;
}

/// Three sets of MAV_SYS_STATUS_SENSOR bits.
struct SensorStatusFlags {
    uint32_t present = 0;
    uint32_t enabled = 0;
    uint32_t health = 0;
};

/// The ground-station link: one MAVLink channel for each serial port that is set to MAVLink, and what they share. The
/// vehicle derives from it to say who it is. Main thread, except where an operation says otherwise.
class GCS : public StatusTextSink {
public:
    GCS();
    virtual ~GCS();

    /// Null in a program that has no link.
    static GCS* get_singleton() { return _singleton; }

    /// Takes on the vehicle's system id. Call once the parameters are loaded.
    void init();
    /// Opens channel 0 on the first MAVLink port. Call once the serial manager has opened the ports.
    void setup_console();
    /// Opens channels 1 to 4 on the further MAVLink ports, and starts the radio telemetry protocols.
    void setup_uarts();

    /// Both run at 400 Hz, and from the delay callback.
    void update_receive();
    void update_send();

    uint8_t num_gcs() const { return _num_gcs; }
    /// Null, with an internal error, unless `index` is below `num_gcs()`. A channel's index is its MAVLink channel.
    GCS_MAVLINK* chan(uint8_t index);
    const GCS_MAVLINK* chan(uint8_t index) const;
    /// The open channels. Any thread: they are never removed.
    std::span<GCS_MAVLINK* const> links() const { return {_chan.data(), num_gcs()}; }

    /// Tells the operator, on every link and in the log. Any thread.
    [[gnu::format(printf, 3, 4)]] void send_text(MAV_SEVERITY severity, const char* format, ...);
    void send_textv(MAV_SEVERITY severity, const char* format, va_list arguments);
    void send_textv(MAV_SEVERITY severity, const char* format, va_list arguments, uint8_t channel_mask) override;

    /// Has every channel send one message of this kind as soon as there is room. Any thread.
    void send_message(qx_message kind);
    void send_mission_item_reached_message(uint16_t mission_index);

    /// Sends at once on every active, public channel that has room. Names are cut at 10 characters. Any thread.
    void send_named_float(const char* name, float value) const;
    /// Announces a parameter's value on every active channel that has room, and logs it. Any thread.
    void send_parameter_value(const char* name, qx_var_type type, float value) const;

    /// As `GCS_MAVLINK::set_message_interval`, on the channel that uses serial port `port_number`; failed without one.
    /// Other threads hold the task scheduler's semaphore.
    MAV_RESULT set_message_interval(uint8_t port_number, uint32_t mavlink_id, int32_t interval_us);

    /// True when the running task has too little of its budget left to send another message.
    bool out_of_time() const;

    /// When the ground station of SYSID_MYGCS last sent a heartbeat or pilot input; 0 until it has.
    uint32_t my_gcs_last_seen_ms() const { return _my_gcs_last_seen_ms; }
    void note_my_gcs_seen(uint32_t now_ms) { _my_gcs_last_seen_ms = now_ms; }

    /// Asks every sensor how it is. Other threads hold the task scheduler's semaphore.
    SensorStatusFlags update_sensor_status_flags();
    void get_sensor_status_flags(uint32_t& present, uint32_t& enabled, uint32_t& health);

    virtual uint32_t custom_mode() const = 0;
    virtual MAV_TYPE frame_type() const = 0;
    virtual const char* frame_string() const { return nullptr; }
    /// Any thread may ask.
    virtual bool vehicle_initialised() const { return true; }
    virtual bool simple_input_active() const { return false; }
    virtual bool supersimple_input_active() const { return false; }

    /// What the channels share; see gcs/services.h.
    LinkServices& services() const { return *_services; }

    /// SR0_ to SR4_, for the vehicle's parameter table.
    GCS_MAVLINK_Parameters chan_parameters[MAVLINK_COMM_NUM_BUFFERS];

protected:
    virtual uint8_t sysid_this_mav() const = 0;
    /// A new channel of the vehicle's own class, which the link then owns.
    virtual GCS_MAVLINK* new_gcs_mavlink_backend(GCS_MAVLINK_Parameters& parameters, QX_HAL::UARTDriver& port) = 0;
    /// Lets the vehicle add to and correct the common bits.
    virtual void update_vehicle_sensor_status_flags(SensorStatusFlags& /*flags*/) {}
    virtual uint16_t min_loop_time_remaining_for_message_send_us() const { return 200; }
    /// A GNSS fix status; by default any receiver that reports counts as healthy.
    virtual uint8_t min_status_for_gps_healthy() const { return 1; }

private:
    void open_channel(GCS_MAVLINK_Parameters& parameters, QX_HAL::UARTDriver& port);
    void service_link();
    /// Calls `serve` for each channel, starting with the one whose turn it is to be first.
    template <typename Serve>
    void for_each_link_in_turn(Serve serve);
    void service_statustext();
    uint8_t statustext_send_channel_mask() const;
    uint8_t pilot_channel_mask() const;

    static inline GCS* _singleton = nullptr;

    LinkServices* const _services;
    std::array<GCS_MAVLINK*, MAVLINK_COMM_NUM_BUFFERS> _chan{};
    std::atomic<uint8_t> _num_gcs{0};          ///< raised only once the channel is complete
    std::atomic<uint8_t> _first_to_service{0}; ///< rotates, so that no channel always has the first turn
    std::atomic<bool> _update_send_has_run{false};
    std::atomic<uint32_t> _my_gcs_last_seen_ms{0};
};

/// The vehicle's link. Code that may run without one uses `GCS::get_singleton()`.
inline GCS& gcs()
{
    return *GCS::get_singleton();
}
