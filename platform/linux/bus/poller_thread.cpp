#include "platform/linux/bus/poller_thread.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace Linux {

class TimerPollable final : public Pollable {
public:
    TimerPollable(const void* timer_owner, Functor<void> callback, HAL_Semaphore& semaphore)
        : Pollable(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)), owner(timer_owner),
          _callback(callback), _semaphore(semaphore)
    {
    }

    bool set_period(uint32_t period_us)
    {
        constexpr uint32_t US_PER_S = 1000000;
        if (period_us >= US_PER_S) {
            return false;
        }
        itimerspec schedule{};
        schedule.it_interval.tv_nsec = static_cast<long>(period_us) * 1000;
        schedule.it_value = schedule.it_interval;
        return timerfd_settime(fd(), 0, &schedule, nullptr) == 0;
    }

    void on_can_read() override
    {
        uint64_t expiries = 0;
        if (read(fd(), &expiries, sizeof(expiries)) < 0) {
            return;
        }
        WITH_SEMAPHORE(_semaphore);
        if (!removed && _callback) {
            _callback();
        }
    }

    const void* const owner;
    /// Only the polling thread deletes a timer, since an event for it may be on its way.
    std::atomic<bool> removed{false};
    QX_HAL::OwnPtr<TimerPollable> next;

private:
    const Functor<void> _callback;
    HAL_Semaphore& _semaphore;
};

PollerThread::PollerThread(HAL_Semaphore& callback_semaphore)
    : Thread(Functor<void>::bind<&PollerThread::mainloop>(this)), _callback_semaphore(callback_semaphore)
{
}

PollerThread::~PollerThread()
{
    stop();
    join();
}

void* PollerThread::add_timer(const void* owner, Functor<void> callback, uint32_t period_us)
{
    WITH_SEMAPHORE(_timers_semaphore);
    QX_HAL::OwnPtr<TimerPollable> timer(new TimerPollable(owner, callback, _callback_semaphore));
    if (!timer || !_poller.usable() || !timer->set_period(period_us) || !_poller.add(*timer, EPOLLIN)) {
        return nullptr;
    }
    timer->next = std::move(_timers);
    _timers = std::move(timer);
    return _timers.get();
}

bool PollerThread::adjust_timer(void* handle, uint32_t period_us)
{
    WITH_SEMAPHORE(_timers_semaphore);
    for (TimerPollable* timer = _timers.get(); timer != nullptr; timer = timer->next.get()) {
        if (timer == handle) {
            return timer->set_period(period_us);
        }
    }
    return false;
}

void PollerThread::remove_timers(const void* owner)
{
    WITH_SEMAPHORE(_callback_semaphore);
    WITH_SEMAPHORE(_timers_semaphore);
    for (TimerPollable* timer = _timers.get(); timer != nullptr; timer = timer->next.get()) {
        if (timer->owner == owner) {
            timer->removed = true;
        }
    }
}

void PollerThread::delete_removed_timers()
{
    WITH_SEMAPHORE(_timers_semaphore);
    for (QX_HAL::OwnPtr<TimerPollable>* link = &_timers; *link;) {
        if ((*link)->removed) {
            *link = std::move((*link)->next);
        } else {
            link = &(*link)->next;
        }
    }
}

void PollerThread::mainloop()
{
    while (_poller.usable() && !_stop_requested) {
        _poller.poll();
        delete_removed_timers();
    }
}

bool PollerThread::stop()
{
    if (!_started) {
        return false;
    }
    _stop_requested = true;
    _poller.wakeup();
    return true;
}

} // namespace Linux
