#include "core/nmea/nmea_printf.h"

#include "core/math/crc.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"

namespace {

constexpr size_t TRAILER_LENGTH = 5;

std::span<const uint8_t> bytes_of(const NmeaSentence& sentence)
{
    return {reinterpret_cast<const uint8_t*>(sentence.text.data()), sentence.length};
}

} // namespace

bool NmeaSentence::write_to(QX_HAL::UARTDriver& port) const
{
    if (length == 0 || port.txspace() < length) {
        return false;
    }
    port.write(bytes_of(*this).data(), length);
    return true;
}

NmeaSentence nmea_vaprintf(const char* format, va_list arguments)
{
    NmeaSentence sentence;
    const int length = QX_HAL::Util::vsnprintf(sentence.text.data(), sentence.text.size(), format, arguments);
    if (length <= 0 || size_t(length) + TRAILER_LENGTH >= sentence.text.size()) {
        return {};
    }
    sentence.length = size_t(length);
    const unsigned checksum = xor_of_bytes(bytes_of(sentence).subspan(1));
    QX_HAL::Util::snprintf(&sentence.text[sentence.length], TRAILER_LENGTH + 1, "*%02X\r\n", checksum);
    sentence.length += TRAILER_LENGTH;
    return sentence;
}

NmeaSentence nmea_format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const NmeaSentence sentence = nmea_vaprintf(format, arguments);
    va_end(arguments);
    return sentence;
}

bool nmea_printf(QX_HAL::UARTDriver* port, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const NmeaSentence sentence = nmea_vaprintf(format, arguments);
    va_end(arguments);
    return port != nullptr && sentence.write_to(*port);
}
