/*
 * Tells a transceiver on a MAVLink channel who the vehicle is and where it is. update() sends only
 * while the frontend holds a recent heartbeat and a known position; the heartbeat also names the
 * channel to send on. Configuration and dynamic state run on separate timers. A timer restarts
 * only when its send function reports success, so a message that could not go out is tried again
 * at the next call.
 */
#include "accessories/adsb/drivers/uavionix.h"

#include "accessories/adsb/adsb.h"
#include "accessories/telemetry/readings.h"
#include "gcs/status_text.h"
#include "mavlink/enums/uavionix_adsb_out_dynamic_state.h"
#include "mavlink/messages/uavionix_adsb_out_cfg.h"
#include "mavlink/messages/uavionix_adsb_out_dynamic.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/baro/baro.h"

namespace {

constexpr uint32_t HEARTBEAT_TIMEOUT_MS = 15000;
constexpr uint32_t CONFIGURATION_PERIOD_MS = 5000;
constexpr uint32_t DYNAMIC_PERIOD_MS = 200;
constexpr float STANDARD_PRESSURE_PA = 101325;

/// In the address: the transceiver is to make one up.
constexpr uint32_t SELF_ASSIGNED_ADDRESS = 1U << 28;

/// Takes the place of the callsign's terminator, and says that the callsign is a squawk.
char capability_code(const QX_ADSB::Settings& settings)
{
    constexpr uint8_t IS_SQUAWK = 0x40;
    constexpr float SPEED_CLASS_LIMITS_KNOTS[] = {0, 75, 150, 300, 600, 1200};

    // Counts the limits exceeded: 76 knots passes 0 and 75, which gives class 2, and a speed of 0
    // gives class 0. The highest class, 6, stays clear of the bits above it.
    uint8_t speed_class = 0;
    for (const float limit_knots : SPEED_CLASS_LIMITS_KNOTS) {
        speed_class += settings.max_speed_knots > limit_knots;
    }
    const uint8_t capabilities = (settings.rf_capabilities & 1 ? 0x20 : 0) | (settings.rf_capabilities & 2 ? 0x10 : 0);
    // With both capabilities and class 2 this is 0x40 | 0x30 | 2 = 0x72.
    return char(IS_SQUAWK | capabilities | speed_class);
}

/// An accuracy in the message's unit, or the type's highest value for "unknown".
template <typename Field>
Field accuracy(bool is_known, float value)
{
    // A known value too large for the field saturates to the same number: 700 m is 70000 cm, which
    // a uint16_t field sends as 65535.
    return is_known ? saturate_cast<Field>(value) : std::numeric_limits<Field>::max();
}

// Height above the level of standard pressure, not above home; INT32_MAX stands for a barometer
// that is not healthy.
int32_t pressure_altitude_mm()
{
    const QX_Baro& baro = QX::baro();
    return baro.healthy()
               ? saturate_cast<int32_t>(baro.get_altitude_difference(STANDARD_PRESSURE_PA, baro.get_pressure()) * 1000)
               : INT32_MAX;
}

} // namespace

void QX_ADSB_uAvionix_MAVLink::update()
{
    const uint32_t now_ms = QX_HAL::millis();
    // A reference, so the reset below clears the frontend's own heartbeat. The error text is then
    // sent once, not at every update.
    std::optional<QX_ADSB::Heartbeat>& heartbeat = _frontend.transceiver_heartbeat;
    if (heartbeat && now_ms - heartbeat->time_ms > HEARTBEAT_TIMEOUT_MS) {
        heartbeat.reset();
        send_text(MAV_SEVERITY_ERROR, "ADSB: Transceiver heartbeat timed out");
    }
    if (!heartbeat || heartbeat->channel >= MAVLINK_COMM_NUM_BUFFERS || !_frontend.own_state().has_position()) {
        return;
    }
    if (now_ms - _last_configuration_ms >= CONFIGURATION_PERIOD_MS && send_configuration(heartbeat->channel)) {
        _last_configuration_ms = now_ms;
    }
    if (now_ms - _last_dynamic_ms >= DYNAMIC_PERIOD_MS && send_dynamic(heartbeat->channel)) {
        _last_dynamic_ms = now_ms;
    }
}

bool QX_ADSB_uAvionix_MAVLink::send_configuration(mavlink_channel_t channel) const
{
    // Leaves at most 8191, so the squawk fits four digits.
    constexpr unsigned SQUAWK_MASK = 0x1FFF;

    const QX_ADSB::Settings& settings = _frontend.settings;
    mavlink_uavionix_adsb_out_cfg_t message{.ICAO = settings.icao_address,
                                            .callsign = settings.callsign,
                                            .emitterType = settings.emitter_type,
                                            .aircraftSize = settings.aircraft_size,
                                            .gpsOffsetLat = settings.antenna_offset_lateral,
                                            .gpsOffsetLon = settings.antenna_offset_longitudinal,
                                            .stallSpeed = settings.stall_speed_cms,
                                            .rfSelect = settings.rf_select};
    // Without an address the callsign becomes the squawk in decimal: 700 is sent as 0700, then
    // four zero bytes, then the capability code in the ninth place. With an address the callsign
    // goes out unchanged.
    if (settings.icao_address == 0) {
        message.ICAO = SELF_ASSIGNED_ADDRESS;
        message.callsign = {};
        QX_HAL::Util::snprintf(message.callsign.data(), message.callsign.size(), "%04d",
                               int(settings.squawk & SQUAWK_MASK));
        message.callsign.back() = capability_code(settings);
    }
    return send_mavlink(channel, message);
}

bool QX_ADSB_uAvionix_MAVLink::send_dynamic(mavlink_channel_t channel) const
{
    const QX_ADSB::OwnState& own = _frontend.own_state();
    const QX_GPS::GPS_State fix = telemetry::gnss_fix();
    // The altitude is widened before it goes from cm to mm, since ten times an int32_t can
    // overflow. Vertical velocity changes sign because the fix counts it downwards and the message
    // upwards. Horizontal and speed accuracies go in thousandths, vertical accuracy in hundredths.
    return send_mavlink(
        channel,
        mavlink_uavionix_adsb_out_dynamic_t{
            .utcTime = uint32_t(QX::gps().time_epoch_usec() / 1'000'000),
            .gpsLat = own.location.lat,
            .gpsLon = own.location.lng,
            .gpsAlt = saturate_cast<int32_t>(int64_t{own.location.alt} * 10),
            .gpsFix = uint8_t(fix.status),
            .numSats = fix.num_sats,
            .baroAltMSL = pressure_altitude_mm(),
            .accuracyHor = accuracy<uint32_t>(fix.have_horizontal_accuracy, fix.horizontal_accuracy * 1000),
            .accuracyVert = accuracy<uint16_t>(fix.have_vertical_accuracy, fix.vertical_accuracy * 100),
            .accuracyVel = accuracy<uint16_t>(fix.have_speed_accuracy, fix.speed_accuracy * 1000),
            .velVert = saturate_cast<int16_t>(-fix.velocity.z * 100),
            .velNS = saturate_cast<int16_t>(fix.velocity.x * 100),
            .VelEW = saturate_cast<int16_t>(fix.velocity.y * 100),
            .state = uint16_t((own.is_in_auto_mode ? unsigned(UAVIONIX_ADSB_OUT_DYNAMIC_STATE_AUTOPILOT_ENABLED) : 0) |
                              (own.is_flying ? 0 : unsigned(UAVIONIX_ADSB_OUT_DYNAMIC_STATE_ON_GROUND))),
            .squawk = _frontend.settings.squawk});
}
