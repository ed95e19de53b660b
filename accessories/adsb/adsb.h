#pragma once

#include "accessories/adsb/backend.h"
#include "core/location/location.h"
#include "platform/hal/own_ptr.h"
#include "platform/hal/ring_buffer.h"
#include "sensors/positioning/minor/optional_component.h"

#include <array>
#include <optional>
#include <span>

enum mavlink_channel_t : uint8_t;

/// Lists the aircraft that an ADS-B receiver hears nearby, and has a transponder report the vehicle. This vehicle
/// builds none, so the settings are not parameters. Main thread.
class QX_ADSB : public OptionalComponent<QX_ADSB> {
public:
    enum class Type : int8_t { NONE = 0, UAVIONIX = 1, SAGETECH = 2 };
    enum class Logging : uint8_t { NONE = 0, CHOSEN_AIRCRAFT = 1, ALL = 2 };

    /// Eight characters and a terminator.
    using Callsign = std::array<char, 9>;

    struct Settings {
        Type type = Type::NONE;
        int32_t list_size = 25;
        int32_t list_radius_m = 0;        ///< below 1, no limit
        int32_t list_altitude_band_m = 0; ///< below 1, no limit
        Logging logging = Logging::NONE;
        std::optional<uint32_t> chosen_address; ///< listed at any distance
        std::optional<uint32_t> ignored_address;

        // How the transponder describes the vehicle.
        uint32_t icao_address = 0; ///< 0 for none
        Callsign callsign{};
        uint8_t emitter_type = 0;
        uint8_t aircraft_size = 0;
        uint8_t antenna_offset_lateral = 0;
        uint8_t antenna_offset_longitudinal = 0;
        uint16_t stall_speed_cms = 0;
        uint8_t rf_select = 0;
        uint8_t rf_capabilities = 0;
        uint16_t squawk = 0;
        float max_speed_knots = 0;
    };

    struct OwnState {
        Location location; ///< zero while unknown
        bool is_flying = false;
        bool is_in_auto_mode = false;

        bool has_position() const { return !location.is_zero(); }
    };

    /// When and where a transceiver on a MAVLink channel was last heard.
    struct Heartbeat {
        mavlink_channel_t channel{};
        uint32_t time_ms = 0;
    };

    struct adsb_vehicle_t {
        uint32_t icao_address = 0;
        int32_t latitude = 0;  ///< 1e-7 degrees
        int32_t longitude = 0; ///< 1e-7 degrees
        int32_t altitude_mm = 0;
        uint16_t heading_cd = 0;
        uint16_t horizontal_speed_cms = 0;
        int16_t vertical_speed_cms = 0;
        uint16_t squawk = 0;
        uint16_t flags = 0; ///< ADSB_FLAGS
        Callsign callsign{};
        uint8_t emitter_type = 0;
        uint32_t received_ms = 0;

        Location location() const { return {latitude, longitude, altitude_mm / 10, Location::AltFrame::ABSOLUTE}; }
    };

    ~QX_ADSB() { delete[] _list.data(); }

    Settings settings;
    std::optional<Heartbeat> transceiver_heartbeat;

    bool enabled() const { return settings.type > Type::NONE; }
    bool init_failed() const { return _init_failed; }

    /// Allocates the list and starts the backend. A failure is for good.
    void init();

    /// Starts on first need; false while disabled and after a failure.
    bool check_startup();

    /// Takes the vehicle's own state, and serves the transceiver.
    void update(const OwnState& own);
    const OwnState& own_state() const { return _own; }

    /// Lists the aircraft, or takes it off the list when the report is unfit or out of range.
    void handle_adsb_vehicle(const adsb_vehicle_t& report);

    std::span<const adsb_vehicle_t> vehicles() const { return _list.first(_count); }

    /// Takes the oldest report that is due to the ground station; false when there is none.
    bool next_report(adsb_vehicle_t& report) { return _reports.pop(report); }

private:
    static constexpr uint32_t MAX_QUEUED_REPORTS = 30;

    struct Furthest {
        size_t index = 0;
        double distance_m = 0;
    };

    QX_ADSB_Backend* create_backend();
    bool is_acceptable(const adsb_vehicle_t& report) const;
    bool is_in_range(const adsb_vehicle_t& report) const;
    std::optional<size_t> find_index(uint32_t icao_address) const;
    std::optional<size_t> make_room(const adsb_vehicle_t& report);
    std::optional<Furthest> determine_furthest_aircraft() const;
    void set_vehicle(size_t index, const adsb_vehicle_t& vehicle);
    void delete_vehicle(size_t index);

    OwnState _own;
    std::span<adsb_vehicle_t> _list; ///< owned
    size_t _count = 0;
    ObjectBuffer<adsb_vehicle_t> _reports{MAX_QUEUED_REPORTS};
    QX_HAL::OwnPtr<QX_ADSB_Backend> _backend;
    bool _init_failed = false;
};

namespace QX {

/// Null on this vehicle.
inline QX_ADSB* ADSB()
{
    return QX_ADSB::get_singleton();
}

} // namespace QX
