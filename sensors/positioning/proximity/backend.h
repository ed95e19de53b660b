#pragma once

#include "sensors/positioning/proximity/boundary.h"

/// What the front end would ask of a proximity sensor's driver.
class QX_Proximity_Backend {
public:
    virtual ~QX_Proximity_Backend() = default;

    virtual QX_Proximity::Status status() const = 0;
    virtual float distance_max() const = 0;
    virtual float distance_min() const = 0;
    virtual bool get_upward_distance(float& /*distance_m*/) const { return false; }
    virtual void handle_msg(const mavlink_message_t&) {}

    const QX_Proximity_Boundary_3D& boundary() const { return _boundary; }

protected:
    QX_Proximity_Boundary_3D _boundary;
};
