#pragma once

#include "sensors/inertial/compass/bus_backend.h"

/// What the IST8310 and the IST8308 share: how they are identified, reset and announced.
class QX_Compass_IST83xx : public QX_Compass_BusBackend {
protected:
    struct Model {
        const char* name;
        uint8_t device_type;
        uint8_t id;
        uint8_t reset_register;
        uint16_t reset_time_ms;
    };

    explicit QX_Compass_IST83xx(const Model& model);

    bool bring_up(std::initializer_list<RegisterValue> configuration);

private:
    bool reset();
    void announce() const override { print_found_on_bus(_model.name); }

    const Model _model;
};

/// Makes one measurement at a time.
class QX_Compass_IST8310 final : public QX_Compass_IST83xx {
public:
    QX_Compass_IST8310();

private:
    bool set_up() override;
    void timer() override;
    void start_measurement();

    bool _measuring = false;
};

/// Measures continuously.
class QX_Compass_IST8308 final : public QX_Compass_IST83xx {
public:
    QX_Compass_IST8308();

private:
    bool set_up() override;
    void timer() override;
};
