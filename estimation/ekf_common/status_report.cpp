#include "estimation/ekf_common/status_report.h"

#include "gcs/channel.h"
#include "mavlink/messages/ekf_status_report.h"

namespace ekf {

void send_status_report(mavlink_channel_t chan, const nav_filter_status& status, const InnovationLevels& levels,
                        float terrain_level)
{
    constexpr uint16_t SOLUTION_FLAGS = 0x03FF; // the same bits in the message as in the status
    constexpr uint16_t UNINITIALISED = 1 << 10;
    constexpr uint16_t GPS_GLITCHING = 1 << 15;

    mavlink_ekf_status_report_t report;
    report.flags = uint16_t((status.value() & SOLUTION_FLAGS) | (status.initialised ? 0 : UNINITIALISED) |
                            (status.gps_glitch ? GPS_GLITCHING : 0));
    report.velocity_variance = levels.velocity;
    report.pos_horiz_variance = levels.position;
    report.pos_vert_variance = levels.height;
    report.compass_variance = levels.largest_mag();
    report.terrain_alt_variance = terrain_level;
    report.airspeed_variance = levels.airspeed;
    send_mavlink(chan, report);
}

} // namespace ekf
