#pragma once

#include "platform/hal/own_ptr.h"
#include "platform/hal/semaphore.h"
#include "platform/linux/bus/poller.h"
#include "platform/linux/thread.h"

namespace Linux {

class TimerPollable;

/// Runs periodic callbacks from kernel timers, each holding a semaphore. Expiries that pile up make one call.
class PollerThread final : public Thread {
public:
    explicit PollerThread(HAL_Semaphore& callback_semaphore);
    ~PollerThread() override;

    /// The timer's handle; null on failure, as for a period of a second or more. Any thread, like the next two.
    void* add_timer(const void* owner, Functor<void> callback, uint32_t period_us);
    /// Restarts the period from now. False when the handle is not one of this thread's.
    bool adjust_timer(void* handle, uint32_t period_us);
    /// None of the owner's callbacks runs after this returns.
    void remove_timers(const void* owner);

    bool stop() override;

private:
    void mainloop();
    void delete_removed_timers();

    HAL_Semaphore& _callback_semaphore;
    Poller _poller;

    HAL_Semaphore _timers_semaphore; ///< taken after _callback_semaphore
    QX_HAL::OwnPtr<TimerPollable> _timers;
};

} // namespace Linux
