#include "platform/linux/bus/bus.h"

#include "platform/hal/system.h"
#include "platform/linux/board_calls.h"
#include "platform/linux/drivers/board_devices.h"
#include "platform/linux/scheduler.h"

#include <cstdio>
#include <fcntl.h>

namespace Linux {

namespace {

constexpr size_t THREAD_STACK_BYTES = size_t{256} * 1024;

} // namespace

int Bus::attach(uint8_t file_index, const char* path)
{
    const std::lock_guard lock(_mutex);
    int& fd = _fds[file_index];
    if (fd < 0) {
        fd = open_board_device(path, O_RDWR | O_CLOEXEC, _in_use_said[file_index]);
    }
    if (fd >= 0) {
        _device_count++;
    }
    return fd;
}

void Bus::detach(const QX_HAL::Device& device)
{
    if (PollerThread* const poller = thread()) {
        poller->remove_timers(&device);
    }
    const std::lock_guard lock(_mutex);
    if (--_device_count > 0) {
        return;
    }
    for (int& fd : _fds) {
        if (fd >= 0) {
            board::close(std::exchange(fd, -1));
        }
    }
}

void* Bus::add_callback(const QX_HAL::Device& device, uint32_t period_us, Functor<void> callback)
{
    const std::lock_guard lock(_mutex);
    if (!_thread) {
        _thread.reset(new PollerThread(_semaphore));
    }
    void* const handle = _thread ? _thread->add_timer(&device, callback, period_us) : nullptr;
    if (handle == nullptr) {
        QX_HAL::panic("Could not create periodic callback");
    }
    if (!_thread->is_started()) {
        char name[16];
        snprintf(name, sizeof(name), _thread_name, unsigned{_number});
        _thread->set_stack_size(THREAD_STACK_BYTES);
        _thread->start(name, SCHED_FIFO, Scheduler::MAIN_PRIORITY);
    }
    return handle;
}

bool Bus::adjust_callback(void* handle, uint32_t period_us)
{
    PollerThread* const poller = thread();
    return poller != nullptr && poller->adjust_timer(handle, period_us);
}

PollerThread* Bus::thread()
{
    const std::lock_guard lock(_mutex);
    return _thread.get();
}

} // namespace Linux
