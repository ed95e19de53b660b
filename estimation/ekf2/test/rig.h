/*
 * Gives tests a NavEKF2 filter rig with EK2_ defaults, on top of which the constructor applies the
 * caller's own settings.
 */
#pragma once

#include "estimation/ekf2/core.h"
#include "estimation/ekf2/ekf2.h"
#include "estimation/ekf_common/test/filter_rig.h"

struct Rig : FilterRig<NavEKF2> {
    explicit Rig(const test::Equipment& equipment = {}, test::Params::Settings settings = {})
        : FilterRig(equipment, "EK2_", {{"EK2_ENABLE", 1}, {"EK2_ALT_M_NSE", 0.1f}})
    {
        params.set(settings);
    }
};
