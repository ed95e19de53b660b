#pragma once

#include "sensors/inertial/baro/baro.h"

/// One pressure sensor. It gathers samples on whichever thread they come, and publishes on the main thread.
class QX_Baro_Backend {
public:
    explicit QX_Baro_Backend(QX_Baro& frontend) : _frontend(frontend) {}
    virtual ~QX_Baro_Backend() = default;

    /// Publishes what has been gathered, if anything.
    virtual void update() = 0;
    virtual void accumulate() {}

    /// Any thread.
    virtual void handle_msp(const MSP::msp_baro_data_message_t&) {}
    virtual void handle_external(const ExternalAHRS::baro_data_message_t&) {}

    /// Every driver registers one instance, so `instance` is also the driver's place in the front end's table.
    void backend_update(uint8_t instance);

protected:
    void register_instance(uint32_t bus_id, QX_Baro::baro_type_t type = QX_Baro::BARO_TYPE_AIR);
    void _copy_to_frontend(uint8_t instance, float pressure_pa, float temperature);

    /// The outlier check of BARO_FLTR_RNG, on any measure that grows with pressure. Sampling thread.
    bool pressure_ok(float pressure);

    QX_Baro& _frontend;
    uint8_t _instance = 0;

    /// Guards what a driver has gathered.
    HAL_Semaphore _semaphore;

private:
    void update_healthy_flag(uint8_t instance);

    float _mean_pressure = 0;
    uint32_t _rejected_samples = 0;
};
