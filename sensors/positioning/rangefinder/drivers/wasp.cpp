#include "sensors/positioning/rangefinder/drivers/wasp.h"

#include "core/bytes/text.h"
#include "platform/hal/system.h"

#include <cstring>

namespace {

constexpr uint32_t SILENCE_MS = 500;

constexpr int MIN_FREQUENCY_HZ = 20;
constexpr int MAX_FREQUENCY_AT_LOW_BAUD_HZ = 1440;
constexpr int MAX_FREQUENCY_AT_HIGH_BAUD_HZ = 10000;

/// How the reply that ends each step begins. Any reply will do for the baud rate.
constexpr const char* REPLY_OF_STEP[] = {"", "LBE", "FMT", "FRQ", "GO", "AUT", "THR", "MAVG", "MEDF", "AVG", "AUV"};

bool is_letter(uint8_t character)
{
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z');
}

} // namespace

QX_PARAM_TABLE(QX_RangeFinder_Wasp) = {
    QX_PARAM(1, "WSP_MAVG", _moving_average, 4),
    QX_PARAM(2, "WSP_MEDF", _median_filter, 4),
    QX_PARAM(3, "WSP_FRQ", _frequency_hz, 20),
    QX_PARAM(4, "WSP_AVG", _averaging, 2),
    QX_PARAM(5, "WSP_THR", _threshold, -1),
    QX_PARAM(6, "WSP_BAUD", _baud, 0),
    QX_PARAM_END,
};

QX_RangeFinder_Wasp::QX_RangeFinder_Wasp(State& state, const QX_RangeFinder_Params& params)
    : QX_RangeFinder_Backend_Serial(state, params)
{
    QX_Param::setup_object_defaults(this, var_info);
    state.var_info = var_info;
}

void QX_RangeFinder_Wasp::update()
{
    if (_port == nullptr) {
        return;
    }
    uint16_t reading_cm = 0;
    if (get_reading(reading_cm)) {
        _state.distance_cm = reading_cm;
        set_status(Status::Good);
    } else {
        set_status(Status::NoData);
    }

    if (QX_HAL::millis() - last_reading_ms() > SILENCE_MS) {
        _step = Step::BAUD;
    }
    send_command();
}

bool QX_RangeFinder_Wasp::get_reading(uint16_t& distance_cm)
{
    Mean distances_m;
    for_each_byte([&](uint8_t byte) {
        if (byte == '\n') {
            handle_line(_line.take(), distances_m);
        } else if (is_letter(byte) || is_part_of_number(byte)) {
            _line.append(byte);
        }
    });

    // The port may change its rate as soon as the command has left it.
    if (_step == Step::BAUD && !_port->tx_pending()) {
        _step = Step::BYTE_ORDER_AT_NEW_BAUD;
    }
    return round_mean(distances_m, distance_cm);
}

void QX_RangeFinder_Wasp::handle_line(const char* line, Mean& distances_m)
{
    _state.last_reading_ms = QX_HAL::millis();
    if (is_letter(line[0])) {
        handle_reply(line);
    } else if (const std::optional<float> distance_m = parse_decimal(line); distance_m && *distance_m > 0) {
        distances_m.add(*distance_m); // a line such as "1e9" or "12.3x" is no distance
    }
}

void QX_RangeFinder_Wasp::handle_reply(const char* reply)
{
    static_assert(std::size(REPLY_OF_STEP) == static_cast<size_t>(Step::CONFIGURED));
    if (_step == Step::CONFIGURED) {
        return;
    }
    const auto step = static_cast<uint8_t>(_step);
    if (std::strncmp(reply, REPLY_OF_STEP[step], std::strlen(REPLY_OF_STEP[step])) == 0) {
        _step = static_cast<Step>(step + 1);
    }
}

void QX_RangeFinder_Wasp::send_command()
{
    switch (_step) {
    case Step::BAUD:
        _port->printf(">BAUD %s\n", high_baud() ? "HIGH" : "LOW");
        break;
    case Step::BYTE_ORDER_AT_NEW_BAUD:
        _port->end();
        _port->begin(high_baud() ? HIGH_BAUD : LOW_BAUD);
        _port->write(">LBE LITTLE\n");
        break;
    case Step::FORMAT:
        _port->write(">FMT ASCII\n");
        break;
    case Step::FREQUENCY:
        _port->printf(">FRQ %d\n",
                      constrain_value(_frequency_hz, MIN_FREQUENCY_HZ,
                                      high_baud() ? MAX_FREQUENCY_AT_HIGH_BAUD_HZ : MAX_FREQUENCY_AT_LOW_BAUD_HZ));
        break;
    case Step::GO:
        _port->write(">GO\n");
        break;
    case Step::AUTO_THRESHOLD:
        _port->printf(">AUT %d\n", _threshold < 0 ? 1 : 0);
        break;
    case Step::THRESHOLD:
        if (_threshold < 0) {
            _step = Step::MOVING_AVERAGE;
        } else {
            _port->printf(">THR %d\n", saturate_cast<uint8_t>(_threshold));
        }
        break;
    case Step::MOVING_AVERAGE:
        _port->printf(">MAVG %d\n", saturate_cast<uint8_t>(_moving_average));
        break;
    case Step::MEDIAN_FILTER:
        _port->printf(">MEDF %d\n", saturate_cast<uint8_t>(_median_filter));
        break;
    case Step::AVERAGING:
        _port->printf(">AVG %d\n", saturate_cast<uint8_t>(_averaging));
        break;
    case Step::AUTO_VOLTAGE:
        _port->write(">AUV 1\n");
        break;
    case Step::CONFIGURED:
        break;
    }
}
