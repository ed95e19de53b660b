/*
 * Chooses the one FrSky backend to run and puts a single front end before it. `start` makes the
 * front end and `init` makes and starts the backend; only after that is the front end published
 * through `_singleton`. Messages and packet requests are then passed on to whichever backend was
 * chosen.
 */
#include "accessories/telemetry/frsky/frsky.h"

#include "accessories/telemetry/frsky/d.h"
#include "accessories/telemetry/frsky/parameters.h"
#include "accessories/telemetry/frsky/passthrough.h"
#include "core/serial_manager/serial_manager.h"
#include "platform/hal/hal.h"
#include "platform/hal/util.h"

QX_PARAM_TABLE(QX_Frsky_Parameters) = {
    QX_PARAM(1, "UPLINK_ID", uplink_id, 13),
    QX_PARAM(3, "DNLINK1_ID", downlink1_id, 20),
    QX_PARAM(4, "DNLINK2_ID", downlink2_id, 7),
    QX_PARAM(2, "DNLINK_ID", downlink_id, 27),
    QX_PARAM_END,
};

namespace {

QX_Frsky_Backend* create_backend(bool external_mode)
{
    const QX_SerialManager& ports = QX::serialmanager();
    // The order is a priority: a port set to D wins over one set to SPort, and both win over
    // passthrough, even in external mode.
    if (QX_HAL::UARTDriver* const port = ports.find_serial(QX_SerialManager::SerialProtocol_Frsky_D, 0)) {
        return new QX_Frsky_D(port);
    }
    if (QX_HAL::UARTDriver* const port = ports.find_serial(QX_SerialManager::SerialProtocol_Frsky_SPort, 0)) {
        return new QX_Frsky_SPort(port);
    }
    QX_HAL::UARTDriver* const port = ports.find_serial(QX_SerialManager::SerialProtocol_Frsky_SPort_Passthrough, 0);
    return external_mode || port != nullptr ? new QX_Frsky_SPort_Passthrough(port, external_mode) : nullptr;
}

} // namespace

QX_Frsky_Telem::~QX_Frsky_Telem()
{
    // A front end whose `init` failed was never published, so deleting it must leave the pointer
    // to another one alone.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

QX_Frsky_Telem* QX_Frsky_Telem::start(bool external_mode)
{
    if (_singleton == nullptr) {
        auto* const front_end = new QX_Frsky_Telem;
        if (front_end != nullptr && !front_end->init(external_mode)) {
            delete front_end;
        }
    }
    return _singleton;
}

bool QX_Frsky_Telem::init(bool external_mode)
{
    QX_Frsky_Backend* const backend = create_backend(external_mode);
    if (backend == nullptr) {
        return _backend != nullptr && _backend.load()->init();
    }
    if (!backend->init()) {
        delete backend;
        return false;
    }
    // The backend is stored before the front end is published, so whoever finds the singleton also
    // finds a backend; `get_telem_data` relies on this and does not test for null.
    _backend = backend;
    _singleton = this;
    return true;
}

void QX_Frsky_Telem::queue_message(MAV_SEVERITY severity, const char* text)
{
    if (QX_Frsky_Backend* const backend = _backend) {
        backend->queue_text_message(severity, text);
    }
}

bool QX_Frsky_Telem::get_telem_data(sport_packet_t* packets, uint8_t& count, uint8_t max)
{
    count = 0;
    // While armed this only looks up what is already running. While disarmed a failed start is
    // tried again on the next call.
    const QX_Frsky_Telem* const front_end = hal.util->get_soft_armed() ? get_singleton() : start(true);
    return front_end != nullptr && packets != nullptr &&
           front_end->_backend.load()->get_telem_data(packets, count, max);
}
