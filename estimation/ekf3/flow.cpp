// Optical flow.

#include "estimation/ekf3/core.h"

#include "estimation/ekf3/models.h"
#include "gcs/status_text.h"

using namespace ekf3;

void NavEKF3_core::SelectFlowFusion()
{
    // select_flow must stay the first operand: it has to run at every step, whereas the flag only
    // limits the message to the first success.
    if (select_flow(flow_is_for_navigation(), learned_states_unless_aliased()) && !flowFusionActive) {
        flowFusionActive = true;
        send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u fusing optical flow", imu_index);
    }
}

Jacobian NavEKF3_core::flow_rate_jacobian(unsigned axis, double range_m) const
{
    return flow_jacobian(_states, axis, range_m);
}

bool NavEKF3_core::flow_is_for_navigation() const
{
    // Flow can be enabled for another use, so both the parameter and the active source set must
    // ask for it.
    return _params.flow_use.as<Parameters::FlowUse>() == Parameters::FlowUse::NAVIGATION &&
           _sources.useVelXYSource(SourceXY::OPTFLOW);
}
