#include "sim/live/services.h"

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/setup_hooks.h"
#include "sim/control.h"
#include "sim/live/live_board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

constexpr const char* PORT_SETTING = "KELVRIN_SIM_PORT";
constexpr const char* READY_SETTING = "KELVRIN_SIM_READY";
constexpr int PEER_POLL_MS = 5;
constexpr size_t THREAD_STACK_BYTES = 256 * 1024;

struct Terminal {
    SerialPeer* peer = nullptr;
    int fd = -1;
    const char* link_path = nullptr;
    char device[64] = {};
};

struct Services {
    int control_socket = -1;
    std::vector<Terminal> terminals;
};

void require(bool succeeded, const char* setting_name)
{
    if (!succeeded) {
        give_up(setting_name, std::strerror(errno));
    }
}

int open_control_socket(uint16_t port)
{
    const sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    require(fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0, PORT_SETTING);
    return fd;
}

/// Makes a raw pseudo-terminal, and links the path in the setting to the end that the vehicle opens.
void add_terminal(Services& services, const char* setting_name, SerialPeer& peer)
{
    const char* const path = std::getenv(setting_name);
    if (path == nullptr) {
        return;
    }
    Terminal terminal{.peer = &peer, .fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), .link_path = path};
    const int fd = terminal.fd;
    char* const device = terminal.device;
    termios modes{};
    require(fd >= 0 && unlockpt(fd) == 0 && ptsname_r(fd, device, sizeof(terminal.device)) == 0 &&
                tcgetattr(fd, &modes) == 0,
            setting_name);
    cfmakeraw(&modes);
    require(tcsetattr(fd, TCSANOW, &modes) == 0, setting_name);

    // The link that an earlier run left is replaced, but never a real file.
    struct stat existing {};
    if (lstat(path, &existing) == 0 && S_ISLNK(existing.st_mode)) {
        unlink(path);
    }
    require(symlink(device, path) == 0, setting_name);
    services.terminals.push_back(terminal);
}

/// The services of this run, for its orderly stop.
const Services* running_services = nullptr;

/// A link to a terminal that has gone would only mislead whoever opens it next. A link that a later run has made is
/// left to that run.
void remove_terminal_links()
{
    for (const Terminal& terminal : running_services->terminals) {
        char target[sizeof(terminal.device)] = {};
        const ssize_t length = readlink(terminal.link_path, target, sizeof(target) - 1);
        if (length > 0 && std::strcmp(target, terminal.device) == 0) {
            unlink(terminal.link_path);
        }
    }
}

void serve_request(int control_socket)
{
    char request[256];
    sockaddr_storage sender{};
    socklen_t sender_size = sizeof(sender);
    auto* const sender_address = reinterpret_cast<sockaddr*>(&sender);
    const ssize_t size = recvfrom(control_socket, request, sizeof(request), 0, sender_address, &sender_size);
    if (size >= 0) {
        const std::string answer = answer_request(*LiveBoard(), {request, size_t(size)}) + '\n';
        sendto(control_socket, answer.data(), answer.size(), 0, sender_address, sender_size);
    }
}

void serve_terminal(const Terminal& terminal)
{
    uint8_t input[256];
    const auto size = size_t(std::max<ssize_t>(read(terminal.fd, input, sizeof(input)), 0));
    std::vector<uint8_t> output;
    {
        const LiveBoard held;
        output = terminal.peer->exchange({input, size});
    }
    if (!output.empty()) {
        // What the vehicle has no room for is lost, as on a wire.
        [[maybe_unused]] const ssize_t written = write(terminal.fd, output.data(), output.size());
    }
}

void* serve(void* argument)
{
    const Services& services = *static_cast<const Services*>(argument);
    while (true) {
        pollfd control{.fd = services.control_socket, .events = POLLIN};
        if (poll(&control, 1, services.terminals.empty() ? -1 : PEER_POLL_MS) > 0) {
            serve_request(services.control_socket);
        }
        for (const Terminal& terminal : services.terminals) {
            serve_terminal(terminal);
        }
    }
}

/// What the program wants done after the vehicle's setup, and the file that says the vehicle was up. Main thread.
struct UpAnnouncement {
    void (*earlier_hook)() = nullptr;
    const char* path = nullptr;
};
UpAnnouncement up_announcement;

void announce_up()
{
    const int fd = open(up_announcement.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", READY_SETTING, std::strerror(errno));
        return;
    }
    close(fd);
}

void announce_up_after_setup()
{
    up_announcement.earlier_hook();
    announce_up();
}

/// A supervisor such as tools/sim tells a start that failed from a reboot of a vehicle that was up by this file. It is
/// made once the vehicle's setup has returned, as it says "Morvane Ready", or when the vehicle stops in order before
/// that, as a reboot from the station stops one that waits in a configuration error; a failed start does neither.
/// Start-up opens the GPIO registers after its scheduler and the program's own hooks are in place and before it uses
/// them, and the program's hook still runs, first.
void announce_up_when_it_is()
{
    up_announcement.path = std::getenv(READY_SETTING);
    if (up_announcement.path == nullptr) {
        return;
    }
    up_announcement.earlier_hook = QX_HAL::setup_hooks.after;
    QX_HAL::setup_hooks.after = announce_up_after_setup;
    hal.scheduler->register_shutdown_process(Functor<void>::bind<announce_up>());
}

const Services* open_services()
{
    announce_up_when_it_is();
    auto* const services = new Services;
    if (const auto port = uint16_t(setting(PORT_SETTING, 1, UINT16_MAX, 0))) {
        services->control_socket = open_control_socket(port);
    }
    {
        const LiveBoard board;
        add_terminal(*services, "KELVRIN_SIM_GNSS", board->gnss);
        add_terminal(*services, "KELVRIN_SIM_SOUNDER", board->sounder);
    }
    if (!services->terminals.empty()) {
        running_services = services;
        hal.scheduler->register_shutdown_process(Functor<void>::bind<remove_terminal_links>());
    }
    if (services->control_socket < 0 && services->terminals.empty()) {
        return services;
    }

    pthread_t thread{};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, THREAD_STACK_BYTES);
    errno = pthread_create(&thread, &attributes, serve, services);
    require(errno == 0, "sim-services");
    pthread_attr_destroy(&attributes);
    pthread_setname_np(thread, "sim-services");
    pthread_detach(thread);
    return services;
}

} // namespace

void start_services()
{
    [[gnu::used]] static const Services* const services = open_services();
}

} // namespace sim
