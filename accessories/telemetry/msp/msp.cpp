#include "accessories/telemetry/msp/msp.h"

#include "accessories/notify/flags.h"
#include "accessories/osd/osd.h"
#include "accessories/telemetry/msp/backend.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"

QX_PARAM_TABLE(QX_MSP) = {
    QX_PARAM(1, "_OPTIONS", _options, 0),
    QX_PARAM(2, "_OSD_NCELLS", _cell_count, 0),
    QX_PARAM_END,
};

namespace {

constexpr uint16_t LOOP_PERIOD_MS = 10;
constexpr uint32_t BLINK_PHASE_MS = 700;
constexpr uint32_t MODE_CHANGE_SHOWN_MS = 2000;

} // namespace

QX_MSP::QX_MSP()
{
    if (_singleton != nullptr) {
        QX_HAL::panic("QX_MSP must be singleton");
    }
    _singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
}

void QX_MSP::init()
{
    add_backends<QX_MSP_Telem_DJI>();
    if (_num_backends > 0 && QX::osd() != nullptr) {
        _osd_items = QX::osd()->screens[0].items;
    }
    add_backends<QX_MSP_Telem_Generic>();
    if (_num_backends > 0) {
        hal.scheduler->thread_create(Functor<void>::bind<&QX_MSP::loop>(this), "MSP", 1024,
                                     QX_HAL::Scheduler::PRIORITY_IO, 1);
    }
}

template <typename Backend>
void QX_MSP::add_backends()
{
    for (uint8_t instance = 0; _num_backends < MAX_BACKENDS; instance++) {
        QX_HAL::UARTDriver* const port = QX::serialmanager().find_serial(Backend::PROTOCOL, instance);
        Backend* const backend = port != nullptr ? new Backend(*this, port) : nullptr;
        if (backend == nullptr) {
            return;
        }
        backend->init();
        _backends[_num_backends++] = backend;
    }
}

void QX_MSP::loop()
{
    const auto backends = std::span(_backends).first(_num_backends);
    for (QX_MSP_Telem_Backend* const backend : backends) {
        backend->init_uart();
    }
    for (;;) {
        hal.scheduler->delay(LOOP_PERIOD_MS);
        update_display_state();
        for (QX_MSP_Telem_Backend* const backend : backends) {
            backend->hide_osd_items();
            backend->process_incoming_data();
            backend->process_outgoing_data();
        }
    }
}

void QX_MSP::update_display_state()
{
    const uint32_t now_ms = QX_HAL::millis();
    _blink_on = (now_ms / BLINK_PHASE_MS) % 2 == 1;
    if (const uint8_t mode = QX_Notify::flags.flight_mode_number; mode != _last_mode) {
        _last_mode = mode;
        _mode_change_ms = now_ms;
        _mode_just_changed = true;
    } else if (now_ms - _mode_change_ms > MODE_CHANGE_SHOWN_MS) {
        _mode_just_changed = false;
    }
}
