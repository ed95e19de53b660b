#pragma once

#include "sensors/inertial/compass/bus_backend.h"

/// The AK09916 and its kin, the AK09918 and AK09915, measuring continuously at 100 Hz.
class QX_Compass_AK09916 final : public QX_Compass_BusBackend {
public:
    QX_Compass_AK09916();

    /// For the compass inside an ICM20948, which must first be told to put it on the outer bus.
    static QX_Compass_Backend* probe_ICM20948(QX_HAL::OwnPtr<QX_HAL::Device> compass,
                                              QX_HAL::OwnPtr<QX_HAL::Device> icm20948, bool force_external,
                                              Rotation rotation);

private:
    bool set_up() override;
    void timer() override;
};
