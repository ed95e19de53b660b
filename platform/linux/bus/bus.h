#pragma once

#include "platform/hal/device.h"
#include "platform/linux/bus/poller_thread.h"

#include <array>
#include <mutex>

namespace Linux {

/// What the devices of one I2C or SPI bus share: its files, its semaphore, and the thread for their callbacks.
///
/// A bus outlives its devices, as a driver whose probe fails often deletes its device while it still holds the
/// semaphore. Only the files are closed with the last one.
class Bus {
public:
    /// One for an I2C bus, one for each chip select of an SPI bus.
    static constexpr uint8_t MAX_FILES = 6;

    /// The thread's name is a format that takes the bus number.
    Bus(const char* thread_name, uint8_t number) : _thread_name(thread_name), _number(number) {}

    uint8_t number() const { return _number; }
    HAL_Semaphore& semaphore() { return _semaphore; }

    /// Counts a new device and gives its file, opened and held for this vehicle alone if need be. On failure -1, with
    /// errno set (EBUSY while another process holds the file) and nothing counted.
    int attach(uint8_t file_index, const char* path);
    /// Ends the device's callbacks, and closes the files if it was the last.
    void detach(const QX_HAL::Device& device);

    /// The first callback starts the thread. Panics on failure.
    void* add_callback(const QX_HAL::Device& device, uint32_t period_us, Functor<void> callback);
    bool adjust_callback(void* handle, uint32_t period_us);

    /// Stops the threads of all these buses, and waits for them. Entries may be null.
    template <typename Buses>
    static void stop_threads(Buses& buses)
    {
        for (Bus* const bus : buses) {
            if (PollerThread* const thread = bus != nullptr ? bus->thread() : nullptr) {
                thread->stop();
            }
        }
        for (Bus* const bus : buses) {
            if (PollerThread* const thread = bus != nullptr ? bus->thread() : nullptr) {
                thread->join();
            }
        }
    }

private:
    PollerThread* thread();

    const char* const _thread_name;
    const uint8_t _number;
    HAL_Semaphore _semaphore;

    /// Guards the rest, and is never held while waiting for _semaphore. A plain mutex, since WithSemaphore needs `hal`
    /// and the PWM controller is attached while that is being built.
    std::mutex _mutex;
    std::array<int, MAX_FILES> _fds{-1, -1, -1, -1, -1, -1};
    std::array<bool, MAX_FILES> _in_use_said{}; ///< that another process holds the file
    unsigned _device_count = 0;
    QX_HAL::OwnPtr<PollerThread> _thread;
};

} // namespace Linux
