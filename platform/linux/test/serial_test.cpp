#include "platform/hal/system.h"
#include "platform/linux/serial/console_device.h"
#include "platform/linux/serial/tcp_server_device.h"
#include "platform/linux/serial/uart_driver.h"
#include "platform/linux/test/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/// How many of the next calls of socket() fail, as when the process has no descriptor free.
std::atomic<int> sockets_refused{0};

extern "C" int __real_socket(int domain, int type, int protocol);

extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    if (sockets_refused.load() > 0) {
        sockets_refused--;
        errno = EMFILE;
        return -1;
    }
    return __real_socket(domain, type, protocol);
}

namespace {

using Packets = std::vector<std::string>;
using test::eventually;

/// The far end of a port.
class Peer {
public:
    explicit Peer(int descriptor) : fd(descriptor) { fcntl(fd, F_SETFL, O_NONBLOCK); }
    ~Peer() { close(fd); }

    static Peer bound(int type)
    {
        const int fd = socket(AF_INET, type, 0);
        const sockaddr_in any_port = loopback(0);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&any_port), sizeof(any_port)), 0);
        return Peer(fd);
    }

    static Peer connected(int type, uint16_t port)
    {
        const int fd = socket(AF_INET, type, 0);
        const sockaddr_in address = loopback(port);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        return Peer(fd);
    }

    static Peer terminal()
    {
        const int fd = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_EQ(unlockpt(fd), 0);
        return Peer(fd);
    }

    uint16_t port() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }

    termios2 line_settings() const
    {
        termios2 settings{};
        EXPECT_EQ(ioctl(fd, TCGETS2, &settings), 0);
        return settings;
    }

    void send(const std::string& bytes) const
    {
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    std::string receive() const
    {
        char bytes[4096];
        return {bytes, size_t(std::max<ssize_t>(read(fd, bytes, sizeof(bytes)), 0))};
    }

    const int fd;

private:
    static sockaddr_in loopback(uint16_t port)
    {
        return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    }
};

std::string counting_bytes(size_t length, uint8_t first = 0)
{
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        byte = char(first++);
    }
    return bytes;
}

/// The test itself plays the serial thread.
struct SerialPort : testing::Test {
    std::string path;
    Linux::UARTDriver port;

    void begin(const std::string& device_path, uint32_t baud = 115200)
    {
        path = device_path;
        port.set_device_path(path.c_str());
        port.begin(baud);
    }

    void begin_network(const std::string& scheme, uint16_t number)
    {
        begin(scheme + ":127.0.0.1:" + std::to_string(number));
    }

    size_t write(const std::string& bytes)
    {
        return port.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    void await_input(size_t length)
    {
        EXPECT_TRUE(eventually([&] {
            port._timer_tick();
            return port.available() >= length;
        }));
    }

    std::string read(size_t length)
    {
        await_input(length);
        std::string bytes(length, '\0');
        port.read(reinterpret_cast<uint8_t*>(bytes.data()), uint16_t(length));
        return bytes;
    }

    /// The first bytes that a peer hears while the port is written `bytes` at every pass until it hears something.
    std::string first_heard(const Peer& peer, const std::string& bytes)
    {
        std::string heard;
        EXPECT_TRUE(eventually([&] {
            write(bytes);
            port._timer_tick();
            heard += peer.receive();
            return heard.size() >= bytes.size();
        }));
        return heard.substr(0, bytes.size());
    }

    std::string received_by(const Peer& peer, size_t length = 1)
    {
        std::string bytes;
        EXPECT_TRUE(eventually([&] {
            port._timer_tick();
            bytes += peer.receive();
            return bytes.size() >= length;
        }));
        return bytes;
    }
};

TEST_F(SerialPort, StaysClosedWithoutAPath)
{
    port.begin(57600);
    port._timer_tick();
    EXPECT_FALSE(port.is_initialized());
    EXPECT_EQ(write("a"), 0U);
    EXPECT_EQ(port.read(), -1);
}

TEST_F(SerialPort, KnowsWhichPathsAreDevices)
{
    for (const char* good : {"/dev/null", "tcp:0.0.0.0:5760:wait:x", "udp::10.0.0.1::14550:x", "udpin:0.0.0.0:14550",
                             "udp:255.255.255.255:14550:bcast", "tcp:192.168.2.10:65535", "udp:10.0.0.1:014550"}) {
        EXPECT_TRUE(Linux::SerialDevice::from_path(good)) << good;
    }
    for (const char* bad : {"", "/", "tcp:5760", "udp:10.0.0.1:", "udp:10.0.0.1:80086", ":udp:10.0.0.1:1",
                            "udpx:10.0.0.1:1", "udp:1000.1000.1000.1000:1", "udp:10.0.0.1:0", "udpin:127.0.0.1:0",
                            "tcp:127.0.0.1:00", "udp:255.255.255.255:0:bcast"}) {
        EXPECT_FALSE(Linux::SerialDevice::from_path(bad)) << bad;
    }
    // Nothing but four numbers of 0 to 255 is an address: each of these would be a link that never opens.
    for (const char* address :
         {"localhost", "999.1.1.1", "127.0.01", "1.2.3.256", "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "1..2.3",
          "1.2.3.-4", "1.2.3.+4", "0x7f.0.0.1", "127.1", "2130706433", "1.2.3.4x", " 1.2.3.4", "1.2.3.4 ", "::1"}) {
        for (const char* scheme : {"udp", "udpin", "tcp"}) {
            const std::string path = std::string(scheme) + ":" + address + ":14550";
            EXPECT_FALSE(Linux::SerialDevice::from_path(path.c_str())) << path;
        }
    }
}

TEST_F(SerialPort, SendsOneFrameInEachDatagram)
{
    const auto frame = [](const std::string& header, size_t length) {
        return header + std::string(length - header.size(), '\xFD');
    };
    const Packets packets{std::string(256, 'x'), "xyz", frame("\xFE\x09", 17), frame("\xFD\x01\x02", 13),
                          frame("\xFD\xFF\x01", 280)};
    const Peer station = Peer::bound(SOCK_DGRAM);
    begin_network("udp", station.port());

    write(packets[0] + packets[1] + packets[2] + packets[3] + packets[4].substr(0, 279));
    Packets received;
    for (int i = 0; i < 4; i++) {
        received.push_back(received_by(station));
    }
    port._timer_tick();
    EXPECT_EQ(station.receive(), "");
    write(packets[4].substr(279));
    received.push_back(received_by(station));
    EXPECT_EQ(received, packets);
}

TEST_F(SerialPort, TakesDatagramsWholeOrNotAtAll)
{
    const uint16_t number = Peer::bound(SOCK_DGRAM).port();
    begin_network("udpin", number);
    const Peer station = Peer::connected(SOCK_DGRAM, number);

    for (uint8_t i = 0; i < 30; i++) {
        station.send(counting_bytes(1237, i));
        ASSERT_EQ(read(1237), counting_bytes(1237, i));
    }

    station.send(std::string(8192, 'x')); // more than the ring can ever hold
    station.send("");
    station.send(counting_bytes(5000));
    station.send(counting_bytes(5000, 1)); // has to wait for room
    await_input(5000);
    port._timer_tick();
    EXPECT_EQ(port.available(), 5000U);
    EXPECT_EQ(read(5000), counting_bytes(5000));
    EXPECT_EQ(read(5000), counting_bytes(5000, 1));
}

TEST_F(SerialPort, ListensOnceItsAddressIsFreeAndAnswersTheFirstSender)
{
    uint16_t number = 0;
    {
        const Peer squatter = Peer::bound(SOCK_DGRAM);
        number = squatter.port();
        begin_network("udpin", number);
        write("stale heartbeat");
        port._timer_tick();
    }
    port._timer_tick();
    write("stale heartbeat");
    port._timer_tick();

    const Peer first = Peer::connected(SOCK_DGRAM, number);
    first.send("a");
    EXPECT_EQ(read(1), "a");
    const Peer second = Peer::connected(SOCK_DGRAM, number);
    second.send("b");
    first.send("c");
    EXPECT_EQ(read(1), "c");
    EXPECT_EQ(first_heard(first, "now"), "now");
}

// A socket that could not be made, as when no descriptor is free, is said so and made at a later pass; its port then
// opens, for a datagram port and a stream port alike.
TEST_F(SerialPort, MakesASocketThatCouldNotBeMadeAtALaterPass)
{
    for (const char* scheme : {"udpin", "tcp"}) {
        SCOPED_TRACE(scheme);
        Linux::UARTDriver network_port;
        const uint16_t number = Peer::bound(scheme == std::string_view("tcp") ? SOCK_STREAM : SOCK_DGRAM).port();
        const std::string device_path = std::string(scheme) + ":127.0.0.1:" + std::to_string(number);
        network_port.set_device_path(device_path.c_str());

        // Two passes without a socket, said once.
        sockets_refused = 2;
        testing::internal::CaptureStderr();
        network_port.begin(115200);
        for (int pass = 0; pass < 5; pass++) {
            network_port._timer_tick();
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(sockets_refused, 0);
        const std::string line = "socket failed on 127.0.0.1 port " + std::to_string(number) + " - " + strerror(EMFILE);
        EXPECT_EQ(said.find(line), 0U) << said;
        EXPECT_EQ(said.find(line, 1), std::string::npos) << said;
        EXPECT_EQ(said.find("Bad file descriptor"), std::string::npos) << said;

        const Peer station = Peer::connected(scheme == std::string_view("tcp") ? SOCK_STREAM : SOCK_DGRAM, number);
        station.send("a");
        EXPECT_TRUE(eventually([&] {
            network_port._timer_tick();
            return network_port.available() >= 1;
        }));
        uint8_t byte = 0;
        EXPECT_EQ(network_port.read(&byte, 1), 1);
        EXPECT_EQ(byte, 'a');
        network_port.end();
    }
}

// A client hears what is written once it is there, and nothing that was written while nobody was.
TEST_F(SerialPort, ServesTheNextClientAfterOneIsKilled)
{
    const uint16_t number = Peer::bound(SOCK_STREAM).port();
    begin_network("tcp", number);
    write("early");
    port._timer_tick();
    {
        const Peer first = Peer::connected(SOCK_STREAM, number);
        EXPECT_EQ(first_heard(first, "now"), "now");
        write("never read, so that closing resets the connection");
        port._timer_tick();
    }
    for (int i = 0; i < 5; i++) {
        write("stale telemetry");
        port._timer_tick();
    }

    const Peer second = Peer::connected(SOCK_STREAM, number);
    second.send("hello");
    EXPECT_EQ(read(5), "hello");
    EXPECT_EQ(first_heard(second, "fresh"), "fresh");
}

/// A station that reads slowly: its small receive buffer fills at once, so the port is part way through a frame when
/// the station leaves.
std::unique_ptr<Peer> slow_station(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int buffer_bytes = 2048;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes)), 0);
    const sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return std::make_unique<Peer>(fd);
}

/// How many times a thread of this process has given up its processor of its own accord. A writer that waits for room
/// in the ring does so at each of its tries, a millisecond apart, and hardly ever on its way there.
long voluntary_switches(pid_t thread)
{
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    constexpr std::string_view FIELD = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(FIELD)) {
            return std::stol(line.substr(FIELD.size()));
        }
    }
    return -1;
}

/// Leaves as a station that is killed with unread bytes does: with a reset, which the port's next send meets.
void reset(std::unique_ptr<Peer>& station)
{
    const linger abort{.l_onoff = 1, .l_linger = 0};
    EXPECT_EQ(setsockopt(station->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
    station.reset();
}

// Each station comes while the last one's frames fill the ring, that one resets its connection in the middle of a
// frame, and the pass whose send finds it gone takes the new one at once: the new one hears its own frames, whole.
// Every other time a writer waits for room in the full ring as the stations change, which keeps the ring from being
// emptied in that pass.
TEST_F(SerialPort, GivesEachClientWholeFramesFromItsFirstByte)
{
    const auto frame = [](int station) { return "\xFD" + std::string(278, char('a' + station)); };
    const uint16_t number = Peer::bound(SOCK_STREAM).port();
    begin_network("tcp", number);
    port.set_blocking_writes(false);

    std::unique_ptr<Peer> station;
    for (int next = 0; next < 6; next++) {
        SCOPED_TRACE(next);
        std::unique_ptr<Peer> arriving = slow_station(number);
        std::thread waiting_writer;
        std::atomic<bool> written{true};
        std::atomic<pid_t> writer_id{0};
        if (next % 2 == 1) {
            port.set_blocking_writes(true);
            written = false;
            waiting_writer = std::thread([&, last = next - 1] {
                writer_id = gettid();
                write(frame(last));
                written = true;
            });
            // However late a loaded machine runs it: a frame written only after the change is rightly the new client's.
            constexpr long WAITING_TRIES = 50;
            EXPECT_TRUE(eventually([&] { return writer_id != 0 && voluntary_switches(writer_id) >= WAITING_TRIES; }));
        }
        if (station) {
            reset(station);
        }
        station = std::move(arriving);
        do {
            port._timer_tick();
        } while (!written);
        if (waiting_writer.joinable()) {
            waiting_writer.join();
            port.set_blocking_writes(false);
        }
        // Whole frames, until the station's buffers are full and a pass sends nothing.
        const auto write_frame = [&] { return port.txspace() >= frame(next).size() && write(frame(next)) > 0; };
        for (bool sent = true; sent;) {
            port._timer_tick();
            for (sent = false; write_frame(); sent = true) {
            }
        }
        std::string heard;
        EXPECT_TRUE(eventually([&] { return (heard += station->receive()).size() >= 2 * frame(next).size(); }));
        for (size_t start = 0; start < heard.size(); start += frame(next).size()) {
            ASSERT_EQ(heard.substr(start, frame(next).size()), frame(next).substr(0, heard.size() - start))
                << "at byte " << start;
        }
    }
}

TEST_F(SerialPort, WaitsForItsFirstClientWhenAsked)
{
    const uint16_t number = Peer::bound(SOCK_STREAM).port();
    std::thread starting([&] { begin("tcp:127.0.0.1:" + std::to_string(number) + ":wait"); });
    std::this_thread::sleep_for(50ms);
    port._timer_tick();
    EXPECT_FALSE(port.is_initialized());

    const sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(number), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_TRUE(
        eventually([&] { return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0; }));
    const Peer client(fd);
    starting.join();
    write("hello");
    EXPECT_EQ(received_by(client, 5), "hello");
}

struct Terminal : SerialPort {
    const Peer device = Peer::terminal();

    Terminal() { begin(ptsname(device.fd)); }
};

TEST_F(Terminal, PassesEveryByteValueBothWaysAndAcrossTheWrap)
{
    for (uint8_t i = 0; i < 20; i++) {
        const std::string bytes = counting_bytes(1999, i);
        device.send(bytes);
        ASSERT_EQ(read(bytes.size()), bytes);
        write(bytes);
        ASSERT_EQ(received_by(device, bytes.size()), bytes);
    }
}

TEST_F(Terminal, TakesAnyRateAndFraming)
{
    for (const uint32_t baud : {100000, 111100, 256000, 57600}) {
        port.begin(baud);
        port.begin(0);
        EXPECT_EQ(device.line_settings().c_ospeed, baud);
        EXPECT_EQ(device.line_settings().c_ispeed, baud);
    }

    // A pseudo-terminal keeps the sense of the parity, though not the parity itself.
    constexpr unsigned FRAMING = CSTOPB | PARODD | CRTSCTS;
    EXPECT_EQ(port.get_flow_control(), QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    port.set_stop_bits(2);
    port.configure_parity(QX_HAL::UARTDriver::PARITY_ODD);
    port.set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_AUTO);
    EXPECT_EQ(device.line_settings().c_cflag & FRAMING, FRAMING);
    EXPECT_EQ(port.get_flow_control(), QX_HAL::UARTDriver::FLOW_CONTROL_AUTO);

    port.set_stop_bits(1);
    port.configure_parity(QX_HAL::UARTDriver::PARITY_EVEN);
    port.set_flow_control(QX_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    EXPECT_EQ(device.line_settings().c_cflag & FRAMING, 0U);
}

TEST_F(SerialPort, SetsUpATerminalThatOpensLate)
{
    const Peer device(posix_openpt(O_RDWR | O_NOCTTY));
    begin(ptsname(device.fd), 100000);
    port.set_stop_bits(2);
    write("late");

    unlockpt(device.fd);
    EXPECT_EQ(received_by(device, 4), "late");
    EXPECT_EQ(device.line_settings().c_ospeed, 100000U);
    EXPECT_NE(device.line_settings().c_cflag & CSTOPB, 0U);
}

// A device that cannot be opened, as an unplugged adapter, is tried again at every pass, and said so once in a while.
TEST_F(SerialPort, SaysOnceInAWhileThatATerminalCannotOpen)
{
    const Peer device(posix_openpt(O_RDWR | O_NOCTTY));
    testing::internal::CaptureStderr();
    begin(ptsname(device.fd));
    for (int pass = 0; pass < 50; pass++) {
        write("x");
        port._timer_tick();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line = "Failed to open UART device " + path;
    EXPECT_EQ(said.find(line), 0U) << said;
    EXPECT_EQ(said.find(line, 1), std::string::npos) << said;
}

TEST_F(Terminal, CutsOrWaitsWhenFull)
{
    const std::string bytes = counting_bytes(40000);
    port.set_blocking_writes(false);
    EXPECT_EQ(write(bytes), 31999U);

    port.begin(115200, 0, 35000);
    EXPECT_EQ(port.txspace(), 34999U);
    port.set_blocking_writes(true);
    std::thread writer([&] { EXPECT_EQ(write(bytes), bytes.size()); });
    EXPECT_EQ(received_by(device, bytes.size()), bytes);
    writer.join();
}

TEST_F(Terminal, DatesAMessageByItsLengthAndWhatFollowedIt)
{
    std::this_thread::sleep_for(2ms);
    const uint64_t before_us = QX_HAL::micros64();
    device.send(counting_bytes(15));
    read(10);
    await_input(5);
    const uint64_t after_us = QX_HAL::micros64();
    std::this_thread::sleep_for(2ms);
    port._timer_tick();

    const uint64_t arrival_us = port.receive_time_constraint_us(10) + 15 * 86;
    EXPECT_GE(arrival_us, before_us);
    EXPECT_LE(arrival_us, after_us);
}

TEST_F(Terminal, ServesOnlyTheHolderOfItsKeysWhileLocked)
{
    device.send("ab");
    await_input(2);
    ASSERT_TRUE(port.lock_port(7, 8));
    EXPECT_TRUE(port.lock_port(7, 8));
    EXPECT_FALSE(port.lock_port(1, 1));

    port.discard_input();
    port.begin(9600);
    uint8_t block[2];
    EXPECT_EQ(port.read(block, sizeof block), 0U);
    EXPECT_EQ(port.read(), -1);
    EXPECT_EQ(port.read_locked(7), -1);
    EXPECT_EQ(port.read_locked(8), 'a');
    EXPECT_EQ(write("x"), 0U);
    EXPECT_EQ(port.write_locked(reinterpret_cast<const uint8_t*>("y"), 1, 7), 1U);
    EXPECT_EQ(received_by(device), "y");

    EXPECT_TRUE(port.lock_port(0, 0));
    EXPECT_EQ(port.read(), 'b');
}

/// Points standard error at a pipe for the life of the object.
class CapturedStandardError {
public:
    CapturedStandardError()
    {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_NONBLOCK), 0);
        _reader = ends[0];
        _saved = dup(STDERR_FILENO);
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
    }
    ~CapturedStandardError()
    {
        dup2(_saved, STDERR_FILENO);
        close(_saved);
        close(_reader);
    }

    std::string take()
    {
        char bytes[4096];
        std::string text;
        for (ssize_t count; (count = ::read(_reader, bytes, sizeof bytes)) > 0;) {
            text.append(bytes, size_t(count));
        }
        return text;
    }

private:
    int _reader = -1;
    int _saved = -1;
};

TEST_F(Terminal, KeepsPrintedTextOutOfTheFramesOfALink)
{
    constexpr int FRAMES = 300;
    constexpr int LINES = 150;
    const std::string frame = "\xFD" + counting_bytes(279, 1);
    const std::string lines[] = {"Found a MMC5983 on bus 2\n", "sbp_process: CRC Error Occurred!\n"};
    CapturedStandardError standard_error;
    port.set_carries_mavlink(true);

    // As on the vehicle, a link's frames and drivers' lines are written at once from several threads.
    std::atomic<bool> done{false};
    std::thread serial([&] {
        while (!done) {
            port._timer_tick();
        }
    });
    std::thread link([&] {
        for (int i = 0; i < FRAMES; i++) {
            EXPECT_EQ(write(frame), frame.size());
        }
    });
    std::vector<std::thread> printers;
    for (const std::string& line : lines) {
        printers.emplace_back([&] {
            for (int i = 0; i < LINES; i++) {
                port.printf("%s", line.c_str());
            }
        });
    }
    std::string sent;
    EXPECT_TRUE(eventually([&] { return (sent += device.receive()).size() >= FRAMES * frame.size(); }));
    link.join();
    for (std::thread& printer : printers) {
        printer.join();
    }
    std::string text;
    EXPECT_TRUE(eventually([&] { return (text += standard_error.take()).size() >= LINES * 2 * lines[0].size(); }));
    std::this_thread::sleep_for(20ms);
    done = true;
    serial.join();
    sent += device.receive();
    text += standard_error.take();

    std::string frames;
    for (int i = 0; i < FRAMES; i++) {
        frames += frame;
    }
    EXPECT_TRUE(sent == frames) << "text among the frames: " << sent.size() << " bytes for " << frames.size();
    std::map<std::string, int> counts;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        counts[text.substr(start, end + 1 - start)]++;
    }
    EXPECT_EQ(counts, (std::map<std::string, int>{{lines[0], LINES}, {lines[1], LINES}})) << text;

    // A port that carries no MAVLink is a text console again, and shows what is printed.
    port.set_carries_mavlink(false);
    port.printf("Init %s\n", "Kelvrin");
    EXPECT_EQ(received_by(device, 13), "Init Kelvrin\n");
    EXPECT_EQ(standard_error.take(), "");
}

/// True once the far end has closed the connection, after the peer has read all that was sent before.
bool closed_by_far_end(const Peer& peer)
{
    char bytes[65536];
    return eventually([&] {
        const ssize_t count = read(peer.fd, bytes, sizeof(bytes));
        return count == 0 || (count < 0 && errno != EAGAIN);
    });
}

/// Once a client has been silent for long enough, the passes in which the port drops it, takes the waiting station and
/// sends that what is written. They are counted, not timed, as a loaded machine makes each as late as it likes.
constexpr int PASSES_TO_SERVE_A_WAITING_STATION = 3;

/// The time from which a client last heard at `heard` is silent for long enough to give the port up.
std::chrono::steady_clock::time_point silent_from(std::chrono::steady_clock::time_point heard)
{
    // Heard and judged in whole milliseconds.
    return heard + std::chrono::milliseconds(Linux::TCPServerDevice::SILENT_CLIENT_MS) + 1ms;
}

// A client whose host vanished sends nothing and never closes; the station that comes back must not wait behind it.
TEST_F(SerialPort, ServesAWaitingStationInPlaceOfASilentClient)
{
    const uint16_t number = Peer::bound(SOCK_STREAM).port();
    begin_network("tcp", number);
    const Peer vanished = Peer::connected(SOCK_STREAM, number);
    EXPECT_EQ(first_heard(vanished, "now"), "now");
    for (int i = 0; i < 5; i++) {
        write("kept for the vanished client");
        port._timer_tick();
    }

    CapturedStandardError standard_error;
    const auto start = std::chrono::steady_clock::now(); // after the vanished client was last heard, as it was taken
    const Peer station = Peer::connected(SOCK_STREAM, number);
    std::string heard;
    auto next_heartbeat = start;
    for (int passes_after_silence = 0; heard.empty() && passes_after_silence < PASSES_TO_SERVE_A_WAITING_STATION;) {
        const bool silent = std::chrono::steady_clock::now() >= silent_from(start);
        if (std::chrono::steady_clock::now() >= next_heartbeat) {
            station.send("heartbeat");
            next_heartbeat += 1s;
        }
        write("current heartbeat");
        port._timer_tick();
        heard += station.receive();
        passes_after_silence += silent;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(heard.empty()) << "the station was not served once the client was silent";
    EXPECT_EQ(heard.substr(0, 17), "current heartbeat");
    EXPECT_EQ(read(9), "heartbeat");
    EXPECT_TRUE(closed_by_far_end(vanished));
    EXPECT_EQ(standard_error.take(),
              "silent client dropped on 127.0.0.1 port " + std::to_string(number) + " - another is waiting\n");
}

// However long another connection waits, a station that keeps talking keeps the port, and hears all that is written.
TEST_F(SerialPort, KeepsAStationThatTalksWhileAnotherWaits)
{
    const uint16_t number = Peer::bound(SOCK_STREAM).port();
    begin_network("tcp", number);
    const Peer station = Peer::connected(SOCK_STREAM, number);
    EXPECT_EQ(first_heard(station, "now"), "now");

    const Peer other = Peer::connected(SOCK_STREAM, number);
    const auto end =
        std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(Linux::TCPServerDevice::SILENT_CLIENT_MS);
    std::string heard, heard_by_other;
    size_t written = 0;
    int heartbeats = 0;
    for (auto next_heartbeat = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() < end;) {
        if (std::chrono::steady_clock::now() >= next_heartbeat) {
            station.send("heartbeat");
            heartbeats++;
            next_heartbeat += 1s;
        }
        written += write("telemetry");
        port._timer_tick();
        heard += station.receive();
        heard_by_other += other.receive();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(heard_by_other, "");
    const auto repeated = [](const std::string& text, size_t times) {
        std::string all;
        for (size_t i = 0; i < times; i++) {
            all += text;
        }
        return all;
    };
    heard += received_by(station, written - heard.size());
    EXPECT_TRUE(heard == repeated("telemetry", written / 9)) << heard.size() << " bytes heard of " << written;
    const std::string received = repeated("heartbeat", heartbeats);
    EXPECT_EQ(read(received.size()), received);
}

// On a link only whole, valid frames, as its user reports them, show that a station is there: a client that sends
// other bytes all the time keeps the port while its frames come, and gives it up once they stop.
TEST_F(SerialPort, HearsAClientOfALinkByItsFramesAlone)
{
    constexpr auto SILENT = std::chrono::milliseconds(Linux::TCPServerDevice::SILENT_CLIENT_MS);
    const uint16_t number = Peer::bound(SOCK_STREAM).port();
    begin_network("tcp", number);
    port.set_carries_mavlink(true);
    const Peer client = Peer::connected(SOCK_STREAM, number);
    EXPECT_EQ(first_heard(client, "now"), "now");
    const Peer station = Peer::connected(SOCK_STREAM, number);

    // A pass of the serial thread, and of the link that reports a whole frame when there is one. What the station
    // heard.
    std::chrono::steady_clock::time_point frame_passed;
    const auto pass = [&](bool frame) {
        send(client.fd, "x", 1, MSG_NOSIGNAL); // fails once it is dropped
        if (frame) {
            port.frame_received();
        }
        write("heartbeat");
        port._timer_tick();
        if (frame) {
            frame_passed = std::chrono::steady_clock::now();
        }
        client.receive();
        const std::string heard = station.receive();
        port.discard_input();
        std::this_thread::sleep_for(10ms);
        return heard;
    };
    std::string heard_by_station;
    const auto start = std::chrono::steady_clock::now();
    for (auto next_frame = start; std::chrono::steady_clock::now() < start + 2 * SILENT && heard_by_station.empty();) {
        const bool frame = std::chrono::steady_clock::now() >= next_frame;
        if (frame) {
            next_frame += 1s;
        }
        heard_by_station += pass(frame);
    }
    EXPECT_EQ(heard_by_station, "") << "the client lost the port while its frames came";
    for (int passes_after_silence = 0;
         heard_by_station.empty() && passes_after_silence < PASSES_TO_SERVE_A_WAITING_STATION;) {
        const bool silent = std::chrono::steady_clock::now() >= silent_from(frame_passed);
        heard_by_station += pass(false);
        passes_after_silence += silent;
    }
    EXPECT_NE(heard_by_station, "") << "the station was not served once the client's frames stopped";
    EXPECT_TRUE(closed_by_far_end(client));
}

TEST(ConsoleDevice, KeepsStandardOutputForTheFramesWhileItCarriesMavlink)
{
    const std::string frame = "\xFE\x01" + std::string("frame");
    int output[2], error[2];
    ASSERT_EQ(pipe(output), 0);
    ASSERT_EQ(pipe(error), 0);
    const pid_t child = fork();
    if (child == 0) { // standard output and error are the pipes, in a process of their own
        dup2(output[1], STDOUT_FILENO);
        dup2(error[1], STDERR_FILENO);
        Linux::ConsoleDevice console;
        console.open();
        printf("before\n");
        console.set_carries_mavlink(true);
        printf("found a sensor\n");
        fflush(stdout);
        console.write(reinterpret_cast<const uint8_t*>(frame.data()), uint16_t(frame.size()));
        console.set_carries_mavlink(false);
        printf("after\n");
        fflush(stdout);
        _exit(0);
    }
    close(output[1]);
    close(error[1]);
    const auto read_all = [](int fd) {
        std::string bytes;
        char piece[256];
        for (ssize_t count; (count = ::read(fd, piece, sizeof piece)) > 0;) {
            bytes.append(piece, size_t(count));
        }
        close(fd);
        return bytes;
    };
    EXPECT_EQ(read_all(output[0]), "before\n" + frame + "after\n");
    EXPECT_EQ(read_all(error[0]), "found a sensor\n");
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
}

TEST_F(SerialPort, CanBeReopenedWhileOtherThreadsUseIt)
{
    begin("/dev/zero");
    std::atomic<bool> done{false};
    std::thread serial([&] {
        while (!done) {
            port._timer_tick();
        }
    });
    std::thread user([&] {
        while (!done) {
            write("bytes");
            EXPECT_LE(port.read(), 0);
            port.discard_input();
        }
    });
    for (uint16_t i = 0; i < 200; i++) {
        port.begin(115200, 8192 + i, 32000 + i);
        port.end();
    }
    done = true;
    serial.join();
    user.join();
    EXPECT_FALSE(port.is_initialized());
}

} // namespace
