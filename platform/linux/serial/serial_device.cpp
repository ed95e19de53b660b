#include "platform/linux/serial/serial_device.h"

#include "platform/hal/system.h"
#include "platform/linux/serial/tcp_server_device.h"
#include "platform/linux/serial/uart_device.h"
#include "platform/linux/serial/udp_device.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <sys/stat.h>

namespace Linux {

namespace {

/// Takes the next field that is not empty.
std::string_view next_field(std::string_view& text)
{
    text.remove_prefix(std::min(text.find_first_not_of(':'), text.size()));
    const std::string_view field = text.substr(0, text.find(':'));
    text.remove_prefix(field.size());
    return field;
}

/// A decimal number without a sign that is the whole text and fits.
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text)
{
    Number number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// Four numbers of 0 to 255. A name such as localhost is never looked up, and a part with a leading zero, which some
// readers of addresses take for octal, is refused rather than guessed at: each would leave a link that never opens.
bool is_dotted_ipv4(std::string_view address)
{
    constexpr int PARTS = 4;
    for (int i = 0; i < PARTS; i++) {
        const size_t dot = address.find('.');
        const std::string_view part = address.substr(0, dot);
        if ((dot == std::string_view::npos) != (i == PARTS - 1) || !parse_decimal<uint8_t>(part) ||
            (part.size() > 1 && part[0] == '0')) {
            return false;
        }
        address.remove_prefix(dot == std::string_view::npos ? address.size() : dot + 1);
    }
    return true;
}

// Port 0 names no port: bound, it would be one that the kernel picks and nobody is told of, and sent to, none at all.
std::optional<Endpoint> parse_endpoint(std::string_view address, std::string_view port)
{
    Endpoint endpoint;
    const std::optional<uint16_t> number = parse_decimal<uint16_t>(port);
    if (!number || *number == 0 || !is_dotted_ipv4(address) || address.size() >= sizeof(endpoint.address)) {
        return std::nullopt;
    }
    endpoint.port = *number;
    address.copy(endpoint.address, address.size());
    return endpoint;
}

SerialDevice* new_network_device(std::string_view path)
{
    if (path.starts_with(':')) {
        return nullptr;
    }
    const std::string_view scheme = next_field(path);
    const std::string_view address = next_field(path);
    const std::optional<Endpoint> endpoint = parse_endpoint(address, next_field(path));
    const std::string_view flag = next_field(path);
    if (!endpoint) {
        return nullptr;
    }
    if (scheme == "tcp") {
        return new TCPServerDevice(*endpoint, flag == "wait");
    }
    if (scheme == "udp") {
        return new UDPDevice(*endpoint, flag == "bcast" ? UDPDevice::Mode::BROADCAST : UDPDevice::Mode::OUTPUT);
    }
    if (scheme != "udpin") {
        return nullptr;
    }
    if (flag == "bcast") {
        QX_HAL::panic("Can't combine udpin with bcast");
    }
    return new UDPDevice(*endpoint, UDPDevice::Mode::INPUT);
}

} // namespace

QX_HAL::OwnPtr<SerialDevice> SerialDevice::from_path(const char* path)
{
    struct stat status = {};
    const bool is_tty = stat(path, &status) == 0 && S_ISCHR(status.st_mode);
    return QX_HAL::OwnPtr<SerialDevice>(is_tty ? new UARTDevice(path) : new_network_device(path));
}

} // namespace Linux
