#include "core/param/param.h"
#include "mavlink/messages/param_set.h"
#include "mavlink/messages/param_value.h"
#include "tests/support/dive.h"
#include "tests/support/mavlink_peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <string_view>

namespace test {
namespace {

constexpr float MOTOR1 = 33;
constexpr uint8_t STATION = 255;
constexpr uint8_t STATION_COMPONENT = 190;

mavlink_param_set_t param_set(const char* name, float value)
{
    mavlink_param_set_t request{.target_system = 1, .target_component = 1, .param_value = value};
    mavlink::set_text(request.param_id, name);
    return request;
}

/// The values of one parameter that the vehicle has announced on the dive's link since it last forgot.
std::vector<float> announced(const Dive& dive, std::string_view name)
{
    std::vector<float> values;
    for (const mavlink_param_value_t& value : dive.received<mavlink_param_value_t>()) {
        if (std::string_view(mavlink::terminated(value.param_id).data()) == name) {
            values.push_back(value.param_value);
        }
    }
    return values;
}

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
    EXPECT_EQ(announced(dive, "SERVO9_FUNCTION"), std::vector{MOTOR1}) << "the station hears what was taken";
    dive.run(1s);
    EXPECT_EQ(dive.param("SERVO9_FUNCTION"), MOTOR1);
    EXPECT_TRUE(output9_drives_motor1(dive));
}

// A refused set is taken later only for the list that it belongs to, that station's on that link, while it is still
// the last word for its parameter, and only as a set sent then would be.
TEST(ParameterFiles, AStationsRefusedSetIsTakenLaterOnlyFromItsOwnListAndAsThingsStandThen)
{
    Dive dive({{"SERVO9_MIN", 1700}});
    MavlinkPeer other_link(serial(2), STATION, STATION_COMPONENT);
    using Send = std::function<void(const mavlink_param_set_t&)>;
    const auto from = [&](uint8_t sysid, uint8_t compid) -> Send {
        return [&dive, sysid, compid](const mavlink_param_set_t& request) { dive.send(request, sysid, compid); };
    };
    const Send station = from(STATION, STATION_COMPONENT);
    const Send over_other_link = [&](const mavlink_param_set_t& request) { other_link.send(request); };
    const auto ends = [&](const Send& send) {
        send(param_set("SERVO9_MAX", 1900));
        send(param_set("SERVO9_MIN", 1100));
    };
    constexpr float PASSED_THROUGH = 1;
    const struct Case {
        const char* why;
        std::function<void()> then;
        float function;
    } cases[] = {
        {"the ends from another station", [&] { ends(from(254, STATION_COMPONENT)); }, 0},
        {"the ends from another component", [&] { ends(from(STATION, STATION_COMPONENT + 1)); }, 0},
        {"the ends from the same ids over another link", [&] { ends(over_other_link); }, 0},
        {"the ends once the hold is over", [&] { dive.run(3500ms), ends(station); }, 0},
        {"the station set the value in force first", [&] { station(param_set("SERVO9_FUNCTION", 0)), ends(station); },
         0},
        {"the station set it again first",
         [&] { station(param_set("SERVO9_FUNCTION", PASSED_THROUGH)), ends(station); }, PASSED_THROUGH},
        {"another station set it first",
         [&] { from(254, STATION_COMPONENT)(param_set("SERVO9_FUNCTION", PASSED_THROUGH)), ends(station); },
         PASSED_THROUGH},
        {"another link set it first",
         [&] { over_other_link(param_set("SERVO9_FUNCTION", PASSED_THROUGH)), dive.run(100ms), ends(station); },
         PASSED_THROUGH},
        {"armed first: no output becomes a thruster mid-dive", [&] { dive.arm(), ends(station); }, 0},
        {"the station's own list", [&] { ends(station); }, MOTOR1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.why);
        if (dive.armed()) {
            dive.disarm();
        }
        // Put back beside the link, so that no station's set is tried again.
        ASSERT_TRUE(QX_Param::set_by_name("SERVO9_FUNCTION", 0));
        ASSERT_TRUE(QX_Param::set_by_name("SERVO9_MAX", 1900));
        ASSERT_TRUE(QX_Param::set_by_name("SERVO9_MIN", 1700));
        ASSERT_EQ(dive.answer_to_set("SERVO9_FUNCTION", MOTOR1), 0) << "refused against the ends in force";
        dive.forget();
        row.then();
        dive.run(500ms);
        EXPECT_EQ(dive.param("SERVO9_MIN"), 1100) << "the ends are taken in every case";
        EXPECT_EQ(dive.param("SERVO9_FUNCTION"), row.function);
        const std::vector<float> heard = announced(dive, "SERVO9_FUNCTION");
        EXPECT_EQ(std::ranges::count(heard, MOTOR1), row.function == MOTOR1)
            << "announced as it is taken, and only then";
    }
}

} // namespace
} // namespace test
