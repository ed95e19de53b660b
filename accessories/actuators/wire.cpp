/*
 * Gives the serial drivers their port and their way of writing frames.
 */
#include "accessories/actuators/wire.h"

namespace actuator_wire {

QX_HAL::UARTDriver* find_port(QX_SerialManager::SerialProtocol protocol)
{
    const QX_SerialManager* const manager = QX_SerialManager::get_singleton();
    return manager != nullptr ? manager->find_serial(protocol, 0) : nullptr;
}

bool write_frame(QX_HAL::UARTDriver& port, std::span<const uint8_t> frame)
{
    // Room is checked first, so a full port does not get half a frame.
    return port.txspace() >= frame.size() && port.write(frame.data(), frame.size()) == frame.size();
}

} // namespace actuator_wire
