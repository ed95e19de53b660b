#include "platform/linux/serial/uart_device.h"

#include "platform/hal/system.h"
#include "platform/linux/serial/descriptor.h"

// The kernel's own termios2, which <termios.h> would clash with: only it takes a baud rate as a number.
#include <asm/termbits.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace Linux {

namespace {

template <typename Change>
void change_settings(int fd, Change change)
{
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) == 0) {
        change(settings);
        ioctl(fd, TCSETS2, &settings);
    }
}

void make_raw(termios2& settings)
{
    settings.c_iflag &= ~(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | IXON | IXOFF | IXANY | IMAXBEL);
    settings.c_oflag &= ~(OPOST | ONLCR);
    settings.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
    settings.c_cc[VMIN] = 0;
}

} // namespace

// The serial thread tries again at every pass, up to 100 times a second, while a device is unplugged or held: once in
// a while is enough to say so, and keeps standard error from filling a disk.
bool UARTDevice::warning_due()
{
    const uint32_t now_ms = QX_HAL::millis();
    if (_last_warning_ms && now_ms - *_last_warning_ms <= WARNING_INTERVAL_MS) {
        return false;
    }
    _last_warning_ms = now_ms;
    return true;
}

bool UARTDevice::open()
{
    _fd = ::open(_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_fd < 0) {
        const int error = errno;
        if (warning_due()) {
            fprintf(stderr, "Failed to open UART device %s - %s\n", _path, strerror(error));
        }
        return false;
    }
    // Two vehicles on one terminal would each take some of the station's bytes, answer it both, and set the line's
    // rate and framing under each other. The lock goes with the last descriptor, however the process ends.
    if (flock(_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(std::exchange(_fd, -1));
        if (warning_due()) {
            fprintf(stderr, "Terminal %s is in use by another vehicle\n", _path);
        }
        return false;
    }
    change_settings(_fd, make_raw);
    if (_flow_control != QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE) {
        set_control_flags(CRTSCTS, CRTSCTS);
    }
    return true;
}

bool UARTDevice::close()
{
    // Linux releases the descriptor even when it reports an error.
    return _fd < 0 || ::close(std::exchange(_fd, -1)) == 0;
}

ssize_t UARTDevice::write(const uint8_t* buffer, uint16_t length)
{
    return descriptor_ready(_fd, POLLOUT, 0) ? ::write(_fd, buffer, length) : 0;
}

ssize_t UARTDevice::read(uint8_t* buffer, uint16_t length)
{
    return ::read(_fd, buffer, length);
}

void UARTDevice::set_blocking(bool blocking)
{
    if (!set_descriptor_blocking(_fd, blocking)) {
        fprintf(stderr, "Failed to make UART nonblocking %s - %s\n", _path, strerror(errno));
    }
}

void UARTDevice::set_speed(uint32_t baud)
{
    change_settings(_fd, [baud](termios2& settings) {
        settings.c_cflag = (settings.c_cflag & ~(CBAUD | CIBAUD)) | BOTHER;
        settings.c_ispeed = baud;
        settings.c_ospeed = baud;
    });
}

void UARTDevice::set_control_flags(unsigned mask, unsigned flags)
{
    change_settings(_fd, [=](termios2& settings) { settings.c_cflag = (settings.c_cflag & ~mask) | flags; });
}

void UARTDevice::set_parity(uint8_t parity)
{
    if (parity == QX_HAL::UARTDriver::PARITY_NONE) {
        set_control_flags(PARENB, 0);
    } else {
        set_control_flags(PARENB | PARODD, parity == QX_HAL::UARTDriver::PARITY_ODD ? PARENB | PARODD : PARENB);
    }
}

void UARTDevice::set_stop_bits(int count)
{
    set_control_flags(CSTOPB, count > 1 ? CSTOPB : 0);
}

void UARTDevice::set_flow_control(FlowControl setting)
{
    if (std::exchange(_flow_control, setting) != setting) {
        set_control_flags(CRTSCTS, setting == QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE ? 0 : CRTSCTS);
    }
}

} // namespace Linux
