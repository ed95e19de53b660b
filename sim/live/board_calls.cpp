// The system calls that would reach the board, answered by the simulation. None of them opens a real device.

#include "platform/linux/board_calls.h"

#include "sim/live/live_board.h"
#include "sim/live/services.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace Linux::board {
namespace {

using sim::BusKind;
using sim::LiveBoard;

constexpr std::string_view MODEL = "Raspberry Pi 4 Model B Rev 1.4";
/// The model text instead, or empty for a board that has none.
constexpr const char* MODEL_SETTING = "KELVRIN_SIM_MODEL";
/// A folder that stands for the board's /dev: programs given the same one are vehicles on one board, and each device
/// file is a file there that its holder locks, as the kernel's would be. Without it the board is the process's own.
constexpr const char* BOARD_SETTING = "KELVRIN_SIM_BOARD";

struct DeviceFile {
    std::string_view path;
    BusKind kind;
    unsigned bus;
    unsigned chip_select;
};

constexpr DeviceFile DEVICE_FILES[] = {
    {"/dev/i2c-1", BusKind::I2C, 1, 0},     {"/dev/i2c-4", BusKind::I2C, 4, 0},
    {"/dev/i2c-6", BusKind::I2C, 6, 0},     {"/dev/spidev0.0", BusKind::SPI, 0, 0},
    {"/dev/spidev1.1", BusKind::SPI, 1, 1}, {"/dev/spidev1.2", BusKind::SPI, 1, 2},
};

constexpr struct {
    const char* name;
    const char* path;
} I2C_ADAPTERS[] = {
    {"i2c-1", "/sys/devices/platform/soc/fe804000.i2c/i2c-1/i2c-dev/i2c-1"},
    {"i2c-4", "/sys/devices/platform/soc/fe205800.i2c/i2c-4/i2c-dev/i2c-4"},
    {"i2c-6", "/sys/devices/platform/soc/fe205c00.i2c/i2c-6/i2c-dev/i2c-6"},
};

// Far above any real descriptor. Each device file has one number, however often it is opened.
constexpr int MEMORY_FD = 1 << 24;
constexpr int FIRST_DEVICE_FD = MEMORY_FD + 1;

/// Only gives the registers their addresses.
uint32_t gpio_mapping[sim::GpioBlock::WORDS];

/// The real files whose locks stand for those of the device files, by the devices' numbers from MEMORY_FD; -1 for
/// none. Written under the platform's own locks, which open and close each device file from one place.
int lock_files[1 + std::size(DEVICE_FILES)] = {-1, -1, -1, -1, -1, -1, -1};
static_assert(std::size(lock_files) == 7);

/// What the PWM chip was last said to be doing. Under the board's lock.
enum class Outputs { OFF, ON, OFF_BUT_ENABLED, OFF_BUT_PROGRAMMED };
Outputs outputs_reported = Outputs::OFF;

int fail(int error)
{
    errno = error;
    return -1;
}

const DeviceFile* device_file(int fd)
{
    const bool known = fd >= FIRST_DEVICE_FD && size_t(fd - FIRST_DEVICE_FD) < std::size(DEVICE_FILES);
    return known ? &DEVICE_FILES[fd - FIRST_DEVICE_FD] : nullptr;
}

/// A real PWM chip outlives the process; this one cannot be asked afterwards, so it says what it was left doing. Off is
/// safe only with the output-enable line at disabled and nothing programmed, so the report tells the other two apart.
/// Async-signal-safe.
void report_outputs(const LiveBoard& board)
{
    bool driving = false;
    bool programmed = false;
    for (size_t channel = 0; channel < sim::PCA9685::CHANNELS; channel++) {
        driving = driving || board->pwm.pulse_us(channel) > 0;
        programmed = programmed || board->pwm.programmed_pulse_us(channel) > 0;
    }
    const Outputs now = driving                        ? Outputs::ON
                        : board->pwm.outputs_enabled() ? Outputs::OFF_BUT_ENABLED
                        : programmed                   ? Outputs::OFF_BUT_PROGRAMMED
                                                       : Outputs::OFF;
    if (std::exchange(outputs_reported, now) == now) {
        return;
    }
    constexpr std::string_view TEXTS[] = {
        "sim: PWM outputs off\n",
        "sim: PWM outputs on\n",
        "sim: PWM outputs off, but still enabled\n",
        "sim: PWM outputs off, but still programmed\n",
    };
    const std::string_view text = TEXTS[size_t(now)];
    // Standard error may be a socket whose file another process holds, and makes blocking; this must never wait.
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    if (::send(STDERR_FILENO, text.data(), text.size(), flags) < 0 && errno == ENOTSOCK) {
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    }
}

/// Whether the chips take this, as `ioctl` would answer it.
int transfer_i2c_held(const LiveBoard& board, unsigned bus, const i2c_rdwr_ioctl_data& transaction)
{
    for (const i2c_msg& message : std::span(transaction.msgs, transaction.nmsgs)) {
        sim::Socket* const chip = board->find(BusKind::I2C, bus, message.addr);
        const std::span bytes(message.buf, message.len);
        if (chip == nullptr || !(message.flags & I2C_M_RD ? chip->transfer({}, bytes) : chip->transfer(bytes, {}))) {
            return fail(EREMOTEIO);
        }
    }
    report_outputs(board);
    return int(transaction.nmsgs);
}

int transfer_spi(const DeviceFile& file, std::span<const spi_ioc_transfer> records)
{
    const LiveBoard board;
    sim::Socket& chip = *board->find(BusKind::SPI, file.bus, file.chip_select);
    int total = 0;
    for (const spi_ioc_transfer& record : records) {
        const auto bytes_at = [&](uint64_t address) {
            return std::span(reinterpret_cast<uint8_t*>(uintptr_t(address)), address != 0 ? record.len : 0);
        };
        const std::span send = bytes_at(record.tx_buf);
        const std::span receive = bytes_at(record.rx_buf);
        if (send.empty() || receive.empty()) {
            chip.transfer(send, receive);
        } else {
            // Full duplex: the chip answers from the byte after the register number.
            chip.transfer(send.first(1), receive.subspan(1));
            receive[0] = 0;
        }
        total += int(record.len);
    }
    return total;
}

} // namespace

int open(const char* path, int)
{
    if (std::strcmp(path, "/dev/mem") == 0) {
        // The first thing that start-up asks for once the command line has proved good.
        sim::start_services();
        return MEMORY_FD;
    }
    for (size_t i = 0; i < std::size(DEVICE_FILES); i++) {
        if (DEVICE_FILES[i].path == path) {
            return FIRST_DEVICE_FD + int(i);
        }
    }
    return fail(ENOENT);
}

int close(int fd)
{
    if (fd != MEMORY_FD && device_file(fd) == nullptr) {
        return fail(EBADF);
    }
    if (const int held = std::exchange(lock_files[fd - MEMORY_FD], -1); held >= 0) {
        ::close(held);
    }
    return 0;
}

int lock(int fd)
{
    if (fd != MEMORY_FD && device_file(fd) == nullptr) {
        return fail(EBADF);
    }
    const char* const folder = std::getenv(BOARD_SETTING);
    if (folder == nullptr || lock_files[fd - MEMORY_FD] >= 0) {
        return 0;
    }
    const std::string_view path = fd == MEMORY_FD ? "/dev/mem" : device_file(fd)->path;
    const std::string name = std::string(folder) + "/" + std::string(path.substr(path.rfind('/') + 1));
    const int held = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held < 0) {
        sim::give_up(BOARD_SETTING, std::strerror(errno));
    }
    if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(held);
        return fail(error);
    }
    lock_files[fd - MEMORY_FD] = held;
    return 0;
}

int ioctl(int fd, unsigned long request, void* argument)
{
    const DeviceFile* const file = device_file(fd);
    if (file == nullptr) {
        return fail(EBADF);
    }
    if (file->kind == BusKind::I2C) {
        return request == I2C_RDWR
                   ? transfer_i2c_held(LiveBoard(), file->bus, *static_cast<i2c_rdwr_ioctl_data*>(argument))
                   : fail(ENOTTY);
    }
    if (request == SPI_IOC_MESSAGE(1) || request == SPI_IOC_MESSAGE(2)) {
        const size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
        return transfer_spi(*file, {static_cast<spi_ioc_transfer*>(argument), count});
    }
    return request == SPI_IOC_WR_MODE ? 0 : fail(ENOTTY);
}

int ioctl_from_signal_handler(int fd, unsigned long request, void* argument)
{
    const DeviceFile* const file = device_file(fd);
    if (file == nullptr || file->kind != BusKind::I2C || request != I2C_RDWR) {
        return fail(EBADF);
    }
    const LiveBoard board{LiveBoard::FromSignalHandler()};
    return transfer_i2c_held(board, file->bus, *static_cast<i2c_rdwr_ioctl_data*>(argument));
}

void* mmap(size_t length, int, int, int fd, off_t address)
{
    if (fd != MEMORY_FD || address != sim::GpioBlock::PHYSICAL_ADDRESS || length > sizeof(gpio_mapping)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return gpio_mapping;
}

uint32_t read_register(const volatile uint32_t* address)
{
    return LiveBoard()->read_gpio_register(size_t(address - gpio_mapping));
}

void write_register(volatile uint32_t* address, uint32_t value)
{
    const LiveBoard board;
    board->write_gpio_register(size_t(address - gpio_mapping), value);
    report_outputs(board);
}

void write_register_from_signal_handler(volatile uint32_t* address, uint32_t value)
{
    const LiveBoard board{LiveBoard::FromSignalHandler()};
    board->write_gpio_register(size_t(address - gpio_mapping), value);
    report_outputs(board);
}

ssize_t read_file(const char* path, char* buffer, size_t size)
{
    if (std::strcmp(path, "/sys/firmware/devicetree/base/model") != 0) {
        return fail(ENOENT);
    }
    const char* const model = std::getenv(MODEL_SETTING);
    if (model != nullptr && *model == '\0') {
        return fail(ENOENT);
    }
    return ssize_t((model != nullptr ? std::string_view(model) : MODEL).copy(buffer, size));
}

bool list_i2c_adapters(Functor<void, const char*, const char*> visit)
{
    for (const auto& [name, path] : I2C_ADAPTERS) {
        visit(name, path);
    }
    return true;
}

int create_thread(pthread_t* thread, pthread_attr_t* attributes, void* (*body)(void*), void* argument)
{
    const int error = pthread_create(thread, attributes, body, argument);
    if (error != EPERM || attributes == nullptr) {
        return error;
    }
    pthread_attr_setinheritsched(attributes, PTHREAD_INHERIT_SCHED);
    return pthread_create(thread, attributes, body, argument);
}

} // namespace Linux::board
