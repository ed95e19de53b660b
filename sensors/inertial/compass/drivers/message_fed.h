#pragma once

#include "sensors/inertial/compass/backend.h"

// The compasses that are on no bus of ours: their readings arrive as messages. Both count as external.

class QX_Compass_ExternalAHRS final : public QX_Compass_Backend {
public:
    /// Null when there is no room for another compass.
    static QX_Compass_Backend* probe(uint8_t serial_port);

    void handle_external(const ExternalAHRS::mag_data_message_t& message) override;
};

class QX_Compass_MSP final : public QX_Compass_Backend {
public:
    /// Null when there is no room for another compass.
    static QX_Compass_Backend* probe(uint8_t msp_instance);

    void handle_msp(const MSP::msp_compass_data_message_t& message) override;

private:
    explicit QX_Compass_MSP(uint8_t msp_instance) : _msp_instance(msp_instance) {}

    const uint8_t _msp_instance;
};
