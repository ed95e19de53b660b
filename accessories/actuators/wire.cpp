#include "accessories/actuators/wire.h"

namespace actuator_wire {

QX_HAL::UARTDriver* find_port(QX_SerialManager::SerialProtocol protocol)
{
    const QX_SerialManager* const manager = QX_SerialManager::get_singleton();
    return manager != nullptr ? manager->find_serial(protocol, 0) : nullptr;
}

bool write_frame(QX_HAL::UARTDriver& port, std::span<const uint8_t> frame)
{
    return port.txspace() >= frame.size() && port.write(frame.data(), frame.size()) == frame.size();
}

uint16_t crc16_8005(uint16_t crc, std::span<const uint8_t> data)
{
    constexpr uint16_t POLYNOMIAL = 0x8005;
    for (const uint8_t byte : data) {
        crc ^= uint16_t(byte << 8);
        for (int bit = 0; bit < 8; bit++) {
            crc = uint16_t((crc << 1) ^ ((crc & 0x8000) != 0 ? POLYNOMIAL : 0));
        }
    }
    return crc;
}

} // namespace actuator_wire
