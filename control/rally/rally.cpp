#include "control/rally/rally.h"

#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "estimation/ahrs/ahrs.h"
#include "logging/logger.h"
#include "platform/hal/system.h"

#include <optional>

QX_PARAM_TABLE(QX_Rally) = {
    QX_PARAM(0, "TOTAL", _total, 0),
    QX_PARAM(1, "LIMIT_KM", _limit_km, 0),
    QX_PARAM_END,
};

QX_Rally::QX_Rally()
{
    QX_Param::setup_object_defaults(this, var_info);
    _singleton = this;
    if (QX_Logger* const logger = QX::logger()) {
        logger->set_rally_source({Functor<uint16_t>::bind<&QX_Rally::get_rally_total>(this),
                                  Functor<bool, uint16_t, LogRallyPoint&>::bind<&QX_Rally::read_point_for_log>(this)});
    }
}

QX_Rally::~QX_Rally()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

bool QX_Rally::get_rally_point_with_index(uint8_t index, RallyLocation& point) const
{
    std::array<uint8_t, RECORD_SIZE> record{};
    if (index >= get_rally_total() || !_storage.read_block(record.data(), index * RECORD_SIZE, record.size())) {
        return false;
    }
    ByteReader in(record);
    point = {in.i32_le(), in.i32_le(), in.i16_le(), in.i16_le(), in.u16_le(), in.u8()};
    return point.lat != 0 || point.lng != 0;
}

bool QX_Rally::set_rally_point_with_index(uint8_t index, const RallyLocation& point)
{
    if (index >= get_rally_total() || index >= get_rally_max()) {
        return false;
    }
    std::array<uint8_t, RECORD_SIZE> record{};
    ByteWriter out(record);
    out.i32_le(point.lat);
    out.i32_le(point.lng);
    out.i16_le(point.alt_m);
    out.i16_le(point.break_alt_m);
    out.u16_le(point.land_direction_cd);
    out.u8(point.flags);
    _storage.write_block(index * RECORD_SIZE, record.data(), record.size());

    _last_change_ms = QX_HAL::millis();
    if (QX_Logger* const logger = QX::logger()) {
        logger->Write_RallyPoint(get_rally_total(), index, {point.lat, point.lng, point.alt_m});
    }
    return true;
}

bool QX_Rally::append(const RallyLocation& point)
{
    const uint8_t index = get_rally_total();
    if (index >= get_rally_max()) {
        return false;
    }
    _total.set_and_save(int8_t(index + 1));
    return set_rally_point_with_index(index, point);
}

void QX_Rally::truncate(uint8_t count)
{
    if (count < get_rally_total()) {
        _total.set_and_save(int8_t(count));
    }
}

bool QX_Rally::find_nearest_rally_point(const Location& location, RallyLocation& point) const
{
    std::optional<double> nearest_m;
    for (uint8_t index = 0; index < get_rally_total(); index++) {
        RallyLocation candidate;
        if (!get_rally_point_with_index(index, candidate)) {
            continue;
        }
        const Location place(candidate.lat, candidate.lng, QX::ahrs().get_home().alt + candidate.alt_m * 100,
                             Location::AltFrame::ABSOLUTE);
        const double distance_m = location.get_distance(place);
        if (is_valid(place) && (!nearest_m || distance_m < *nearest_m)) {
            nearest_m = distance_m;
            point = candidate;
        }
    }
    return nearest_m && (_limit_km <= 0 || *nearest_m <= _limit_km * 1000);
}

bool QX_Rally::read_point_for_log(uint16_t index, LogRallyPoint& point) const
{
    RallyLocation stored;
    if (!get_rally_point_with_index(uint8_t(index), stored)) {
        return false;
    }
    point = {stored.lat, stored.lng, stored.alt_m};
    return true;
}
