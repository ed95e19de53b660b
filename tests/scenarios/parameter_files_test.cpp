#include "tests/support/dive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace test {
namespace {

constexpr float MOTOR1 = 33;

/// Output 9 carries motor 1's thrust: neutral with the sticks at rest, and thrust with the stick forward.
bool output9_drives_motor1(Dive& dive)
{
    dive.set_mode(control_mode_t::MANUAL);
    dive.arm();
    dive.run(1s);
    const double at_rest_us = dive.board().pwm_us(9);
    dive.sticks.x = 600;
    dive.run(1s);
    return std::abs(at_rest_us - 1500) < 2 && std::abs(dive.board().pwm_us(9) - 1500) > 50;
}

/// A script that uploads a file of output 9's settings, in the order of their names, once SCR_USER1 is set.
std::string uploading_script(int min_us)
{
    return R"(
    local function entry(type, name, format, value)
        return string.char(type, (#name - 1) << 4) .. name .. string.pack(format, value)
    end
    local function wait()
        if param:get('SCR_USER1') == 0 then return wait, 50 end
        local entries = entry(2, 'SERVO9_FUNCTION', '<i2', 33) .. entry(2, 'SERVO9_MAX', '<i2', 1900) ..
                        entry(2, 'SERVO9_MIN', '<i2', )" +
           std::to_string(min_us) + R"()
        local out = io.open('@PARAM/param.pck', 'wb')
        out:write(string.pack('<I2I2I2', 0x671B, 3, 6 + #entries) .. entries)
        gcs:send_text(6, string.format('uploaded %s', tostring(out:close())))
    end
    return wait())";
}

// A servo's ends, such as 1700 µs, are no thruster's: the function comes first in a saved file, and is judged by the
// ends that the file brings after it.
TEST(ParameterFiles, ADefaultsFileMakesAServosOutputAThrusterWithTheEndsThatItBrings)
{
    Dive dive({{"SERVO9_MIN", 1700}, {"SERVO9_FUNCTION", MOTOR1}, {"SERVO9_MAX", 1900}, {"SERVO9_MIN", 1100}});
    EXPECT_EQ(dive.param("SERVO9_FUNCTION"), MOTOR1);
    EXPECT_TRUE(output9_drives_motor1(dive));
}

TEST(ParameterFiles, ADefaultsFileWhoseOwnEndsSuitNoThrusterLeavesTheOutputAServo)
{
    Dive dive({{"SERVO9_FUNCTION", MOTOR1}, {"SERVO9_MAX", 1900}, {"SERVO9_MIN", 1700}});
    EXPECT_EQ(dive.param("SERVO9_FUNCTION"), 0);
    EXPECT_FALSE(output9_drives_motor1(dive));
}

TEST(ParameterFiles, AnUploadIsJudgedByTheEndsThatItBrings)
{
    // Refused first, since the vehicle that takes the file keeps it.
    for (const int min_us : {1700, 1100}) {
        SCOPED_TRACE(min_us);
        Dive::earlier([&] {
            Dive dive({{"SCR_ENABLE", 1}, {"SERVO9_MIN", 1700}}, {.prepare = [&](SimulatedBoard&, TempFolder& folder) {
                          folder.write("scripts/uploading.lua", uploading_script(min_us));
                      }});
            dive.set_param("SCR_USER1", 1);
            const bool taken = min_us == 1100;
            ASSERT_TRUE(dive.run_until([&] { return dive.heard("uploaded "); }, 5s));
            EXPECT_TRUE(dive.heard(taken ? "uploaded true" : "uploaded nil"));
            EXPECT_EQ(dive.param("SERVO9_FUNCTION"), taken ? MOTOR1 : 0);
            EXPECT_EQ(dive.param("SERVO9_MIN"), taken ? 1100 : 1700);
            if (taken) {
                EXPECT_TRUE(output9_drives_motor1(dive));
            }
        });
    }
}

TEST(ParameterFiles, AStationsListInTheOrderOfItsNamesMakesAServosOutputAThruster)
{
    Dive dive({{"SERVO9_MIN", 1700}});
    EXPECT_EQ(dive.answer_to_set("SERVO9_FUNCTION", MOTOR1), 0) << "refused against the ends in force";
    EXPECT_EQ(dive.answer_to_set("SERVO9_MAX", 1900), 1900);
    EXPECT_EQ(dive.answer_to_set("SERVO9_MIN", 1100), 1100);
    dive.run(1s);
    EXPECT_EQ(dive.param("SERVO9_FUNCTION"), MOTOR1);
    EXPECT_TRUE(output9_drives_motor1(dive));
}

} // namespace
} // namespace test
