#pragma once

#include "platform/hal/functor.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

/// Every system call that reaches the board. A program links either the real calls or a simulated board, and nothing
/// above knows which. Results and errno are those of the system calls. They may be called from any thread, and before
/// main, ahead of every ordinary static constructor.
namespace Linux::board {

/// For "/dev/i2c-N", "/dev/spidevB.C" and "/dev/mem".
int open(const char* path, int flags);
int close(int fd);

/// Takes an open device file for this process alone, as flock(LOCK_EX | LOCK_NB) does: 0, or -1 with errno EWOULDBLOCK
/// while another process holds it. The hold ends with the last descriptor of the file, however the process ends.
int lock(int fd);

/// I2C_RDWR, SPI_IOC_WR_MODE, and SPI_IOC_MESSAGE with one or two records. Negative on failure.
int ioctl(int fd, unsigned long request, void* argument);

/// Maps the GPIO registers at this physical address; MAP_FAILED on failure. The mapping outlives the descriptor.
void* mmap(size_t length, int protection, int flags, int fd, off_t address);

/// Access to a mapped register. These pass through here because a write to such a register is an action, not a value.
uint32_t read_register(const volatile uint32_t* address);
void write_register(volatile uint32_t* address, uint32_t value);

/// The two calls that stop the outputs after a crash, made from a signal handler. It may have interrupted any call
/// here on its own thread, so these take no lock that such a call might hold, allocate nothing and print nothing.
int ioctl_from_signal_handler(int fd, unsigned long request, void* argument);
void write_register_from_signal_handler(volatile uint32_t* address, uint32_t value);

/// Reads the start of "/sys/firmware/devicetree/base/model" or "/proc/cpuinfo". The count, or -1; no terminator.
ssize_t read_file(const char* path, char* buffer, size_t size);

/// Visits each entry of "/sys/class/i2c-dev/" with its name ("i2c-1") and its resolved path ("/sys/devices/...").
/// False when they cannot be listed.
bool list_i2c_adapters(Functor<void, const char*, const char*> visit);

/// pthread_create. It is here because the board grants real-time priority to root, and a container may not.
int create_thread(pthread_t* thread, pthread_attr_t* attributes, void* (*body)(void*), void* argument);

} // namespace Linux::board
