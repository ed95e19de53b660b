/*
 * Joins a generator driver to its front end: the constructor looks up the port and hands over the
 * capabilities, and update_frontend() then copies the readings across.
 */
#include "sensors/positioning/generator/backend.h"

#include "core/serial_manager/serial_manager.h"
#include "platform/hal/util.h"

namespace {

constexpr auto PROTOCOL = QX_SerialManager::SerialProtocol_Generator;

} // namespace

QX_Generator_Backend::QX_Generator_Backend(QX_Generator& frontend, const QX_Generator::Capabilities& capabilities)
    : _port(QX::serialmanager().find_serial(PROTOCOL, 0)), _frontend(frontend)
{
    _frontend._capabilities = capabilities;
}

uint32_t QX_Generator_Backend::baud_rate()
{
    return QX::serialmanager().find_baudrate(PROTOCOL, 0);
}

void QX_Generator_Backend::update_frontend()
{
    _frontend._readings = _readings;
    // This calls the driver's own healthy(), so a driver has to settle its health before it
    // publishes.
    _frontend._healthy = healthy();
}

// The constant false lets a check write its reason and fail in one return statement.
bool QX_Generator_Backend::refuse(char* failure, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    QX_HAL::Util::vsnprintf(failure, size, format, arguments);
    va_end(arguments);
    return false;
}
