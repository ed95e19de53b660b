/*
 * Keeps a bounded list of nearby aircraft from the reports that reach handle_adsb_vehicle(). The
 * list and the receiver's backend are created on first use, and a failure there is final. A report
 * that passes the checks updates its aircraft's entry, takes a free one or replaces an aircraft
 * further away; one that fails them removes its aircraft. Distances are measured from the own
 * state that update() last stored.
 */
#include "accessories/adsb/adsb.h"

#include "accessories/adsb/drivers/sagetech.h"
#include "accessories/adsb/drivers/uavionix.h"
#include "accessories/adsb/log_records.h"
#include "gcs/status_text.h"
#include "mavlink/enums/adsb_flags.h"
#include "platform/hal/system.h"

#include <new>

namespace {

constexpr uint32_t MAX_ICAO_ADDRESS = 0xFFFFFF;
constexpr uint32_t MAX_REPORT_AGE_MS = 5000;

} // namespace

void QX_ADSB::init()
{
    // The list is allocated once, so a later change of its size setting has no effect.
    if (_list.empty()) {
        const auto size = size_t(constrain_value(settings.list_size, 1, INT16_MAX));
        if (auto* const entries = new (std::nothrow) adsb_vehicle_t[size]) {
            _list = {entries, size};
        }
    }
    _backend.reset(_list.empty() ? nullptr : create_backend());
    if (!_backend || !_backend->init()) {
        _backend.reset();
        // This stops check_startup() from trying again, and keeps update() from using the missing
        // backend.
        _init_failed = true;
        send_text(MAV_SEVERITY_CRITICAL, "ADSB: Unable to initialize ADSB driver");
    }
}

QX_ADSB_Backend* QX_ADSB::create_backend()
{
    switch (settings.type) {
    case Type::UAVIONIX:
        return new QX_ADSB_uAvionix_MAVLink(*this);
    case Type::SAGETECH:
        return new QX_ADSB_Sagetech(*this);
    default:
        return nullptr;
    }
}

bool QX_ADSB::check_startup()
{
    // An empty list means that init() has not run yet, since afterwards there is either a list or
    // a recorded failure.
    if (enabled() && !_init_failed && _list.empty()) {
        init();
    }
    return enabled() && !_init_failed;
}

void QX_ADSB::update(const OwnState& own)
{
    // Stored even when the driver is off, so that range checks have a position as soon as it
    // starts.
    _own = own;
    if (check_startup()) {
        _backend->update();
    }
}

void QX_ADSB::handle_adsb_vehicle(const adsb_vehicle_t& report)
{
    if (!check_startup()) {
        return;
    }
    const std::optional<size_t> listed = find_index(report.icao_address);
    if (!is_acceptable(report)) {
        if (listed) {
            // An aircraft that leaves the range or turns invalid goes at once, without waiting for
            // its entry to age.
            delete_vehicle(*listed);
        }
        return;
    }
    if (const std::optional<size_t> index = listed ? listed : make_room(report)) {
        set_vehicle(*index, report);
    }
    // Accepted reports are queued even when the full list had no place for them.
    _reports.push(report);
}

bool QX_ADSB::is_acceptable(const adsb_vehicle_t& report) const
{
    return report.icao_address != settings.ignored_address && report.icao_address <= MAX_ICAO_ADDRESS &&
           !report.location().is_zero() && is_in_range(report) &&
           (report.flags & (ADSB_FLAGS_VALID_COORDS | ADSB_FLAGS_VALID_ALTITUDE)) != 0 &&
           QX_HAL::millis() - report.received_ms <= MAX_REPORT_AGE_MS;
}

bool QX_ADSB::is_in_range(const adsb_vehicle_t& report) const
{
    const Location there = report.location();
    const bool too_far =
        settings.list_radius_m > 0 && _own.has_position() && _own.location.get_distance(there) > settings.list_radius_m;
    // Altitudes are in centimetres and the band in metres, so a band of 300 allows a difference of
    // 30000. The 64-bit sums cannot overflow.
    const bool out_of_band = settings.list_altitude_band_m > 0 && std::abs(int64_t{there.alt} - _own.location.alt) >
                                                                      int64_t{settings.list_altitude_band_m} * 100;
    // The chosen aircraft is kept at any distance and altitude.
    return report.icao_address == settings.chosen_address || !(too_far || out_of_band);
}

std::optional<size_t> QX_ADSB::find_index(uint32_t icao_address) const
{
    for (size_t index = 0; index < _count; index++) {
        if (_list[index].icao_address == icao_address) {
            return index;
        }
    }
    return std::nullopt;
}

/// A new entry or, in a full list, that of an aircraft that is further away.
std::optional<size_t> QX_ADSB::make_room(const adsb_vehicle_t& report)
{
    if (_count < _list.size()) {
        // The entry counts from here on, so the caller must fill it straight away.
        return _count++;
    }
    const std::optional<Furthest> furthest = _own.has_position() ? determine_furthest_aircraft() : std::nullopt;
    // Without an own position there is nothing to compare, and a full list stays as it is.
    if (furthest && _own.location.get_distance(report.location()) < furthest->distance_m) {
        return furthest->index;
    }
    return std::nullopt;
}

/// Worked out afresh each time, since the vehicle and the aircraft all move.
std::optional<QX_ADSB::Furthest> QX_ADSB::determine_furthest_aircraft() const
{
    std::optional<Furthest> furthest;
    for (size_t index = 0; index < _count; index++) {
        const double distance_m = _own.location.get_distance(_list[index].location());
        // Leaving out the chosen aircraft means that it is never replaced. If it is the only
        // entry, the result is empty.
        if (_list[index].icao_address != settings.chosen_address && (!furthest || distance_m > furthest->distance_m)) {
            furthest = {index, distance_m};
        }
    }
    return furthest;
}

void QX_ADSB::set_vehicle(size_t index, const adsb_vehicle_t& vehicle)
{
    _list[index] = vehicle;
    if (settings.logging == Logging::ALL ||
        (settings.logging == Logging::CHOSEN_AIRCRAFT && vehicle.icao_address == settings.chosen_address)) {
        log_write(AdsbRecord{.time_us = QX_HAL::micros64(),
                             .icao_address = vehicle.icao_address,
                             .latitude = vehicle.latitude,
                             .longitude = vehicle.longitude,
                             .altitude_mm = vehicle.altitude_mm,
                             .heading_cd = vehicle.heading_cd,
                             .horizontal_speed_cms = vehicle.horizontal_speed_cms,
                             .vertical_speed_cms = vehicle.vertical_speed_cms,
                             .squawk = vehicle.squawk});
    }
}

void QX_ADSB::delete_vehicle(size_t index)
{
    _count--;
    // The last entry fills the gap, so order is not kept and indices found earlier may be stale.
    // With three entries, deleting index 0 moves entry 2 there and blanks slot 2; deleting the
    // last one just blanks it.
    _list[index] = _list[_count];
    _list[_count] = {};
}
