// How a library is tested on the virtual platform, shown on a small thermometer driver.

#include "platform/hal/i2c_device.h"
#include "tests/support/buses.h"
#include "tests/support/clock.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"
#include "tests/support/status_texts.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

constexpr uint8_t BUS = 1;
constexpr uint8_t ADDRESS = 0x4A;
constexpr uint8_t REG_CONTROL = 0x01;
constexpr uint8_t REG_CELSIUS = 0x02;
constexpr uint8_t FAN_PIN = 5;

/// Reports each reading on serial port 2, and runs a fan when it is hot.
class Thermometer {
public:
    bool init()
    {
        const uint8_t start[] = {REG_CONTROL, 0x80};
        _device = hal.i2c_mgr->get_device(BUS, ADDRESS);
        // The chain stops at the first failure, so a chip that does not take the start command
        // gets no callback.
        return _device && _device->transfer(start, sizeof(start), nullptr, 0) &&
               _device->register_periodic_callback(100000, Functor<void>::bind<&Thermometer::sample>(this));
    }

private:
    void sample()
    {
        uint8_t celsius = 0;
        // A failed read returns early, so no byte is sent and the fan keeps its state.
        if (!_device->transfer(&REG_CELSIUS, 1, &celsius, 1)) {
            send_text(MAV_SEVERITY_WARNING, "Thermometer on bus %u lost", BUS);
            return;
        }
        hal.serial(2)->write(celsius);
        hal.gpio->write(FAN_PIN, celsius > 60);
    }

    // The callback holds a pointer to this object. Owning the device ends the callback along with
    // the thermometer.
    QX_HAL::OwnPtr<QX_HAL::I2CDevice> _device;
};

TEST(Example, ADriverReadsAScriptedChipAsTimePasses)
{
    test::RegisterMap chip;
    test::attach_i2c(BUS, ADDRESS, chip);
    Thermometer thermometer;
    ASSERT_TRUE(thermometer.init());
    EXPECT_TRUE(chip.was_written(REG_CONTROL, 0x80));

    chip[REG_CELSIUS] = 20;
    // With a period of 100 ms, 200 ms gives two samples of 20 and the next 100 ms one of 70. The
    // last is above 60, so the fan ends up on.
    test::run_for(200ms);
    chip[REG_CELSIUS] = 70;
    test::run_for(100ms);

    EXPECT_EQ(test::serial(2).take_sent(), (test::Bytes{20, 20, 70}));
    EXPECT_TRUE(test::gpio().level(FAN_PIN));
}

TEST(Example, AChipThatIsAbsentOrFails)
{
    Thermometer thermometer;
    // Nothing is attached at this address yet. The same object can try again later because init()
    // asks for the device anew.
    EXPECT_FALSE(thermometer.init());

    test::StatusTexts texts;
    test::RegisterMap chip;
    test::attach_i2c(BUS, ADDRESS, chip);
    ASSERT_TRUE(thermometer.init());
    // Set after a successful init(), so the failure meets a running callback, whose next sample
    // sends the warning.
    chip.failing = true;

    EXPECT_TRUE(test::run_until([&] { return texts.heard(MAV_SEVERITY_WARNING, "bus 1 lost"); }, 1s));
}

TEST(Example, FilesGoInAFolderThatCleansUp)
{
    std::string path;
    {
        const test::TempFolder folder;
        path = folder.write("logs/LASTLOG.TXT", "7\n");
        EXPECT_EQ(folder.read("logs/LASTLOG.TXT"), "7\n");
    }
    // The inner block has ended the folder's life, and `path` was kept outside it to check that
    // the file went too.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

} // namespace
