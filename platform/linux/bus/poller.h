#pragma once

#include <cstdint>

namespace Linux {

/// Owns a file descriptor, and hears of its events on the polling thread.
class Pollable {
public:
    explicit Pollable(int fd) : _fd(fd) {}
    virtual ~Pollable();

    Pollable(const Pollable&) = delete;
    Pollable& operator=(const Pollable&) = delete;

    /// Negative when the descriptor could not be made.
    int fd() const { return _fd; }

    virtual void on_can_read() {}
    virtual void on_can_write() {}
    virtual void on_error() {}
    virtual void on_hang_up() {}

private:
    const int _fd;
};

/// Lets another thread end a wait.
class WakeupPollable final : public Pollable {
public:
    WakeupPollable();

    void signal() const;
    void on_can_read() override;
};

/// Waits for events on a set of descriptors.
class Poller {
public:
    /// Prints the reason when it turns out unusable.
    Poller();
    ~Poller();

    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    bool usable() const { return _usable; }

    /// Takes epoll event bits. A pollable leaves the set when it is destroyed.
    bool add(Pollable& pollable, uint32_t events) const;

    /// Waits without limit for some events, and calls their handlers.
    void poll() const;
    /// Makes `poll` return. Any thread.
    void wakeup() const { _wakeup.signal(); }

private:
    const int _epoll_fd;
    WakeupPollable _wakeup;
    bool _usable = false;
};

} // namespace Linux
