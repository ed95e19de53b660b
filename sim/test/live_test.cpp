// The board on the wall clock, under the real Linux platform and reached as a user of kelvrin-sim reaches it.

#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/spi_device.h"
#include "platform/hal/uart_driver.h"
#include "platform/linux/test/wait.h"
#include "sensors/inertial/baro/baro.h"
#include "tests/support/temp_folder.h"

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Speaks to the control port over UDP, as a separate program would. Build it before the platform
// runs, because the port it puts in the environment is read at start-up.
class ControlClient {
public:
    /// Tells the simulation to listen on a port that is free.
    ControlClient()
    {
        // Binding to port 0 makes the kernel choose a free port, which getsockname then writes
        // into _board. The finder is closed so that the simulation can bind the same port.
        const int finder = socket(AF_INET, SOCK_DGRAM, 0);
        socklen_t size = sizeof(_board);
        EXPECT_EQ(bind(finder, address(), size), 0);
        getsockname(finder, address(), &size);
        close(finder);
        setenv("KELVRIN_SIM_PORT", std::to_string(ntohs(_board.sin_port)).c_str(), 1);

        // Without a limit, a lost answer would block the test for good. After 30 s recv fails
        // instead, and ask returns an empty string.
        const timeval patience{.tv_sec = 30};
        setsockopt(_socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    }
    ~ControlClient() { close(_socket); }

    std::string ask(const std::string& request)
    {
        char answer[1024];
        sendto(_socket, request.data(), request.size(), 0, address(), sizeof(_board));
        return {answer, size_t(std::max<ssize_t>(recv(_socket, answer, sizeof(answer), 0), 0))};
    }

    double get(const std::string& key)
    {
        const std::string state = ask("get");
        // The space in front keeps a key from matching the end of a longer one, as north would in
        // v_north. The number starts after the space, the key and the equals sign: for depth, 7
        // characters on.
        return std::stod(state.substr(state.find(' ' + key + '=') + key.size() + 2));
    }

private:
    sockaddr* address() { return reinterpret_cast<sockaddr*>(&_board); }

    sockaddr_in _board{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    const int _socket = socket(AF_INET, SOCK_DGRAM, 0);
};

/// Runs the platform with `body` in the vehicle's place, and shuts it down.
void run_platform(std::vector<std::string> arguments, const std::function<void()>& body)
{
    // The platform calls setup once, which runs the body; the first loop then raises SIGTERM, so
    // the platform stops in order and run returns. The body is held by reference and must outlive
    // the run.
    struct Once final : QX_HAL::HAL::Callbacks {
        explicit Once(const std::function<void()>& function) : body(function) {}
        void setup() override { body(); }
        void loop() override { raise(SIGTERM); }

        const std::function<void()>& body;
    } once(body);

    // Storage and log folders of its own: the platform holds those it is given for as long as it runs, and tests run
    // side by side.
    const test::TempFolder storage;
    arguments.insert(arguments.begin(),
                     {"kelvrin-sim", "-A", "udpin:127.0.0.1:0", "-s", storage.path(), "-l", storage.path("logs")});
    std::vector<char*> words;
    // The pointers lead into the strings themselves, so arguments must not change from here on.
    // The closing null is not counted in the size passed to run.
    for (std::string& argument : arguments) {
        words.push_back(argument.data());
    }
    words.push_back(nullptr);
    hal.run(int(arguments.size()), words.data(), &once);
}

// Keeps what has arrived between tries, so text that comes in pieces is still found.
bool eventually_receives(QX_HAL::UARTDriver& port, const std::string& expected)
{
    std::string received;
    return test::eventually([&] {
        for (int16_t byte = 0; (byte = port.read()) >= 0;) {
            received += char(byte);
        }
        return received.find(expected) != std::string::npos;
    });
}

TEST(LiveBoard, TheRealBusesCarryADiveThatTheControlPortWatchesAndDisturbs)
{
    ControlClient control;
    QX_Baro baro;
    run_platform({}, [&] {
        baro.init();
        ASSERT_EQ(baro.num_instances(), 2);
        hal.rcout->write(4, 1900);
        hal.rcout->write(5, 1900);
        // The report counts outputs from 1, so channel 4 is pwm5.
        EXPECT_NEAR(control.get("pwm5"), 1900, 6);
        EXPECT_TRUE(test::eventually([&] { return control.get("depth") > 0.5; }));

        // The depth has to stand still, or the pressure worked out from it would be out of date
        // before the barometer shows it.
        EXPECT_EQ(control.ask("set held 1"), "ok\n");
        // Each metre of water adds 1000 * 9.80665 = 9806.65 Pa, so 0.5 m gives about 106228 Pa.
        const double pressure_pa = 101325 + 9806.65 * control.get("depth");
        EXPECT_TRUE(test::eventually([&] {
            baro.update();
            return std::abs(baro.get_pressure(1) - pressure_pa) < 200;
        }));

        EXPECT_EQ(control.ask("set leak 1"), "ok\n");
        EXPECT_EQ(hal.gpio->read(27), 1);

        const auto imu = hal.spi->get_device("icm20602");
        const auto identity = [&] {
            // The start value is neither of the expected answers, so a read that left it untouched
            // would fail both checks.
            uint8_t value = 0xEE;
            imu->read_registers(0x80 | 0x75, &value, 1);
            return value;
        };
        EXPECT_EQ(identity(), 0x12);
        EXPECT_EQ(control.ask("set dead.icm20602 1"), "ok\n");
        EXPECT_EQ(identity(), 0);
    });
    // The services thread outlives the platform's run, so the port still answers and can show that
    // the stop ended the pulses.
    EXPECT_EQ(control.get("pwm5"), 0);
}

TEST(LiveBoard, TheSerialPeersSpeakThroughPseudoTerminals)
{
    const test::TempFolder folder;
    // Both paths must be set before the run, since the terminals and their links are made at
    // start-up.
    setenv("KELVRIN_SIM_GNSS", folder.path("gnss").c_str(), 1);
    setenv("KELVRIN_SIM_SOUNDER", folder.path("sounder").c_str(), 1);
    run_platform({"-B", folder.path("gnss"), "-C", folder.path("sounder")}, [] {
        hal.uartB->begin(115200);
        // The receiver's clock starts at noon, so the time in its first hour begins with 12.
        EXPECT_TRUE(eventually_receives(*hal.uartB, "$GPGGA,12"));

        const uint8_t stream_start[] = {0x4B, 0x5A, 0x02, 0x00, 0x78, 0x05, 0x00, 0x01, 0xBB, 0x04, 0xE4, 0x01};
        hal.uartC->begin(115200);
        hal.uartC->write(stream_start, sizeof(stream_start));
        // The length is given because the expected bytes contain a zero, where a plain C string
        // would end.
        EXPECT_TRUE(eventually_receives(*hal.uartC, std::string("KZ\x04\x00\xBB\x04", 6)));
    });
    // The orderly stop removes the links. Asking is_symlink also catches one whose target has
    // gone, which a check that follows the link would miss.
    EXPECT_FALSE(std::filesystem::is_symlink(folder.path("gnss"))) << "no link is left to a terminal that has gone";
    EXPECT_FALSE(std::filesystem::is_symlink(folder.path("sounder")));
}

} // namespace
