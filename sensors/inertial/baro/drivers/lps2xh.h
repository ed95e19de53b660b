#pragma once

#include "sensors/inertial/baro/bus_backend.h"

/// The LPS22H and LPS25H barometers, which do their own compensation.
class QX_Baro_LPS2XH final : public QX_Baro_BusBackend {
public:
    using QX_Baro_BusBackend::QX_Baro_BusBackend;

    static QX_Baro_Backend* probe(QX_Baro& frontend, DevicePtr device);

private:
    std::optional<Sampling> _init() override;
    bool configure_lps22h();
    bool configure_lps25h();
    void _timer() override;

    bool _is_lps25h = false;
};
