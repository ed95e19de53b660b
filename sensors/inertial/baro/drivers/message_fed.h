/*
 * Declares a backend that sums message samples between updates, and two final classes that differ
 * in the message they accept and the bus id they register.
 */
#pragma once

#include "sensors/inertial/baro/backend.h"

/// A sensor whose readings come in messages, on the thread of the protocol that carries them.
class QX_Baro_MessageFed : public QX_Baro_Backend {
public:
    void update() override;

protected:
    QX_Baro_MessageFed(QX_Baro& frontend, uint32_t bus_id);

    void add_sample(float pressure_pa, float temperature);

private:
    struct Sums {
        // Double, because a float sum of many values near 100000 would soon lose the small
        // differences between them.
        double pressure_pa = 0;
        double temperature = 0;
        uint32_t count = 0;
    };

    Sums _sums;
};

class QX_Baro_MSP final : public QX_Baro_MessageFed {
public:
    QX_Baro_MSP(QX_Baro& frontend, uint8_t msp_instance);

    void handle_msp(const MSP::msp_baro_data_message_t& message) override;

private:
    // Messages that carry another instance number are ignored.
    const uint8_t _msp_instance;
};

class QX_Baro_ExternalAHRS final : public QX_Baro_MessageFed {
public:
    QX_Baro_ExternalAHRS(QX_Baro& frontend, uint8_t serial_port);

    void handle_external(const ExternalAHRS::baro_data_message_t& message) override;
};
