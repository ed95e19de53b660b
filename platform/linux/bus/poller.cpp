#include "platform/linux/bus/poller.h"

#include <cerrno>
#include <cstdio>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Linux {

Pollable::~Pollable()
{
    if (_fd >= 0) {
        close(_fd);
    }
}

WakeupPollable::WakeupPollable() : Pollable(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeupPollable::signal() const
{
    if (eventfd_write(fd(), 1) != 0) {
        fprintf(stderr, "Failed to wakeup poller: %m\n");
    }
}

void WakeupPollable::on_can_read()
{
    eventfd_t count = 0;
    eventfd_read(fd(), &count);
}

Poller::Poller() : _epoll_fd(epoll_create1(EPOLL_CLOEXEC))
{
    if (_epoll_fd < 0) {
        fprintf(stderr, "Failed to create epoll: %m\n");
    } else if (_wakeup.fd() < 0) {
        fprintf(stderr, "Failed to create wakeup fd: %m\n");
    } else if (!add(_wakeup, EPOLLIN)) {
        fprintf(stderr, "Failed to add wakeup fd\n");
    } else {
        _usable = true;
    }
}

Poller::~Poller()
{
    if (_epoll_fd >= 0) {
        close(_epoll_fd);
    }
}

bool Poller::add(Pollable& pollable, uint32_t events) const
{
    epoll_event event{.events = events | EPOLLWAKEUP, .data = {.ptr = &pollable}};
    return epoll_ctl(_epoll_fd, EPOLL_CTL_ADD, pollable.fd(), &event) == 0;
}

void Poller::poll() const
{
    constexpr int MAX_EVENTS = 16;
    epoll_event events[MAX_EVENTS];
    int count = 0;
    do {
        count = epoll_wait(_epoll_fd, events, MAX_EVENTS, -1);
    } while (count < 0 && errno == EINTR);

    for (int i = 0; i < count; i++) {
        auto* const pollable = static_cast<Pollable*>(events[i].data.ptr);
        const uint32_t flags = events[i].events;
        if ((flags & EPOLLIN) != 0) {
            pollable->on_can_read();
        }
        if ((flags & EPOLLOUT) != 0) {
            pollable->on_can_write();
        }
        if ((flags & EPOLLERR) != 0) {
            pollable->on_error();
        }
        if ((flags & EPOLLHUP) != 0) {
            pollable->on_hang_up();
        }
    }
}

} // namespace Linux
