/*
 * Takes a semaphore for a block; on the main thread the caller's line is stored before the wait
 * and cleared after it, so it stands only while waiting.
 */
#include "platform/hal/semaphore.h"

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/util.h"

WithSemaphore::WithSemaphore(QX_HAL::Semaphore& semaphore, uint32_t line) : _semaphore(semaphore)
{
    if (!hal.scheduler->in_main_thread()) {
        _semaphore.take_blocking();
        return;
    }
    std::atomic<uint16_t>& waiting_at = hal.util->persistent_data.semaphore_line;
    waiting_at.store(static_cast<uint16_t>(line), std::memory_order_relaxed);
    _semaphore.take_blocking();
    waiting_at.store(0, std::memory_order_relaxed);
}
