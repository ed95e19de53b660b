// kelvrin-sim, but for a record of every pass of the main loop, which timing.py reads. KELVRIN_BENCH_TRACE names the
// file; it should be in memory, so that writing it never waits.

#include "platform/hal/system.h"
#include "sim/live/live_board.h"
#include "vehicle/dovra.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* TRACE_SETTING = "KELVRIN_BENCH_TRACE";

struct PassRecord {
    double end_s = 0;        ///< CLOCK_MONOTONIC, which other processes can read too
    int32_t lateness_us = 0; ///< from when the pass was due until it had its sample
    float pulse_us = 0;      ///< of the first thruster, at the PWM chip
};
static_assert(sizeof(PassRecord) == 16);

double monotonic_s()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

class TimedVehicle final : public QX_HAL::HAL::Callbacks {
public:
    void setup() override
    {
        const char* const path = std::getenv(TRACE_SETTING);
        _trace = path != nullptr ? open(path, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
        if (_trace < 0) {
            sim::give_up(TRACE_SETTING, "expected a file to append to");
        }
        _vehicle.setup();
    }

    void loop() override
    {
        const uint32_t due_us = QX::ins().get_next_sample_usec();
        _vehicle.loop();
        const PassRecord record{.end_s = monotonic_s(),
                                .lateness_us = int32_t(QX::ins().get_last_update_usec() - due_us),
                                .pulse_us = float(sim::LiveBoard()->pwm.pulse_us(0))};
        if (write(_trace, &record, sizeof record) < 0) {
            sim::give_up(TRACE_SETTING, std::strerror(errno));
        }
    }

private:
    Dovra _vehicle;
    int _trace = -1;
};

/// Never destroyed: detached threads may still be using it when the process ends.
TimedVehicle& timed_vehicle = *new TimedVehicle;

} // namespace

int main(int argc, char* argv[])
{
    hal.run(argc, argv, &timed_vehicle);
    return 0;
}
