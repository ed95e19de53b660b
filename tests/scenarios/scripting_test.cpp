#include "estimation/ahrs/ahrs.h"
#include "mavlink/enums/mav_severity.h"
#include "mavlink/messages/command_ack.h"
#include "mavlink/messages/command_int.h"
#include "mavlink/messages/statustext.h"
#include "mavlink/messages/system_time.h"
#include "mavlink/parser.h"
#include "sensors/positioning/rangefinder/rangefinder.h"
#include "tests/support/buses.h"
#include "tests/support/dive.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using test::Dive;

/// Makes a script that runs `steps` once SCR_USER1 is set, and then says "done".
std::string on_cue(const std::string& steps)
{
    return "local function steps() " + steps + R"(
        end
        local function wait()
            if param:get('SCR_USER1') == 0 then return wait, 50 end
            steps()
            gcs:send_text(6, 'done')
        end
        return wait())";
}

test::DiveOptions with_scripts(const std::map<std::string, std::string>& scripts, bool navigation = false)
{
    return {.gnss = navigation,
            .sounder = navigation,
            .prepare = [scripts](test::SimulatedBoard&, test::TempFolder& folder) {
                for (const auto& [name, source] : scripts) {
                    folder.write("scripts/" + name, source);
                }
            }};
}

void give_cue(Dive& dive)
{
    dive.set_param("SCR_USER1", 1);
    ASSERT_TRUE(dive.run_until([&] { return dive.heard("done"); }, 5s));
}

TEST(Scripting, BadScriptsDisturbNeitherAGoodOneNorTheMainLoop)
{
    Dive dive({{"SCR_ENABLE", 1}},
              with_scripts({
                  {"good.lua", "local n = 0 local function f() n = n + 1 param:set('SCR_USER2', n) return f, 100 end "
                               "return f()"},
                  {"syntax.lua", "if then"},
                  {"loop.lua", on_cue("while true do pcall(function() while true do end end) end")},
                  {"hog.lua", on_cue("local t = {} for i = 1, 1000 do t[i] = ('x'):rep(200) .. i end")},
              }));
    const float runs_before = dive.param("SCR_USER2");
    int passes = 0;
    dive.on_pass = [&] { passes++; };
    dive.set_param("SCR_USER1", 1);
    dive.run(9900ms);

    EXPECT_EQ(dive.times_heard("Lua: Syntax error in ./scripts/syntax.lua"), 1);
    EXPECT_EQ(dive.times_heard("Lua: ./scripts/loop.lua exceeded time limit"), 1);
    EXPECT_EQ(dive.times_heard("Lua: not enough memory"), 1);
    EXPECT_NEAR(dive.param("SCR_USER2") - runs_before, 100, 1);
    EXPECT_NEAR(passes, 2000, 3);
}

TEST(Scripting, ReadsTheSensors)
{
    Dive dive({{"SCR_ENABLE", 1}}, with_scripts({{"sensors.lua", on_cue(R"(
        local function near(a, b, margin) assert(math.abs(a - b) <= margin, a .. ' is not ' .. b) end
        assert(ahrs:healthy() and ahrs:home_is_set())
        near(ahrs:get_accel():z(), -9.8, 0.5)
        near(ahrs:get_relative_position_NED_origin():z(), 3, 0.5)
        near(ahrs:get_position():get_distance(gps:location(0)), 0, 5)
        near(ahrs:get_position():get_vector_from_origin_NEU():z(), -300, 50)
        local v = Vector3f() v:x(1) v:z(2)
        near((ahrs:earth_to_body(ahrs:body_to_earth(v)) - v):length(), 0, 1e-4)
        assert(#{ahrs:get_variances()} == 5)
        assert(gps:status(0) >= gps.GPS_OK_FIX_3D and gps:num_sats(0) > 5)
        assert(millis() - gps:last_fix_time_ms(0) < 500)
        assert(not pcall(gps.num_sats, gps, gps:num_sensors()))
        assert(not pcall(battery.current_amps, battery, battery:num_instances()))
        assert(battery:current_amps(0) > 0 and battery:reset_remaining(0, 50))
        assert(math.abs(rangefinder:distance_cm_orient(25) - param:get('SCR_USER4')) < 30)
        assert(rangefinder:has_data_orient(25) and not rangefinder:has_orientation(0))
        assert(proximity:num_sensors() == 0 and proximity:get_closest_object() == nil)
        assert(rc:get_pwm(3) == 1500 and rc:find_channel_for_option(300) == nil)
        assert(not vehicle:set_target_location(Location()) and vehicle:get_target_location() == nil)
        param:set('SCR_USER2', baro:get_pressure())
        param:set('SCR_USER3', battery:voltage(0))
        param:set('SCR_USER4', ahrs:get_yaw()))")}},
                                                true));
    dive.arm();
    dive.hold_depth(3);
    dive.set_param("SCR_USER4", QX::rangefinder()->distance_cm_orient(Rotation::PITCH_270));
    give_cue(dive);

    EXPECT_NEAR(dive.param("SCR_USER2"), 101325 + dive.hull().depth_m() * 9900, 3000);
    EXPECT_NEAR(dive.param("SCR_USER3"), dive.board().world.battery_volts, 1.0);
    EXPECT_NEAR(dive.param("SCR_USER4"), QX::ahrs().yaw, 0.05);
}

TEST(Scripting, CommandsTheVehicleAndItsPeripherals)
{
    test::RegisterMap chip;
    chip[7] = 42;
    Dive dive({{"SCR_ENABLE", 1}, {"SERIAL5_PROTOCOL", 28}, {"SERVO12_FUNCTION", 94}},
              with_scripts({{"act.lua", on_cue(R"(
        assert(arming:arm() and arming:is_armed())
        assert(vehicle:set_mode(2) and vehicle:get_control_mode_reason() == 32 and not vehicle:set_mode(200))
        assert(SRV_Channels:find_channel(94) == 11)
        SRV_Channels:set_output_pwm(94, 1720)
        assert(rc:find_channel_for_option(0):get_aux_switch_pos() == 1)
        assert(param:set_and_save('SCR_USER2', 2.5) and not param:set('NO_SUCH', 1))
        assert(gcs:set_message_interval(1, 2, 100000) == 0)
        gcs:send_text(4, '%d%s')
        local port = serial:find_serial(0)
        assert(serial:find_serial(1) == nil and not pcall(port.begin, port, 0))
        while port:available() > 0 do port:write(port:read() + 1) end
        assert(port:read() == -1)
        local device = i2c.get_device(1, 0x33)
        assert(device:write_register(8, device:read_registers(7) + 1)))")}}));
    test::attach_i2c(1, 0x33, chip);
    test::serial(5).feed("ABC");
    give_cue(dive);
    EXPECT_TRUE(dive.heard("%d%s"));
    dive.forget();
    dive.run(2s);

    EXPECT_TRUE(dive.armed());
    EXPECT_EQ(dive.mode(), control_mode_t::ALT_HOLD);
    EXPECT_NEAR(dive.board().pwm_us(12), 1720, 5);
    EXPECT_EQ(dive.param("SCR_USER2"), 2.5f);
    EXPECT_NEAR(dive.received<mavlink_system_time_t>().size(), 20, 2);
    EXPECT_EQ(test::serial(5).take_text(), "BCD");
    EXPECT_EQ(chip[8], 43);
}

TEST(Scripting, WaitsForTheLockOfWhatItTouches)
{
    const char* const in_loop[] = {"vehicle:get_mode()",
                                   "mission:state()",
                                   "rc:get_pwm(1)",
                                   "arming:disarm()",
                                   "SRV_Channels:set_output_pwm(94, 1500)",
                                   "gcs:set_message_interval(1, 2, -1)",
                                   "ahrs:set_home(Location())"};
    std::string calls;
    for (const char* const call : in_loop) {
        calls += "function() " + std::string(call) + " end, ";
    }
    Dive dive({{"SCR_ENABLE", 1}}, with_scripts({{"locks.lua", "local calls = {" + calls + R"(ahrs.get_roll}
        local function f()
            local call = calls[param:get('SCR_USER1')]
            if call then param:set('SCR_USER1', 0) call(ahrs) param:set('SCR_USER2', 1) end
            return f, 10
        end
        return f())"}}));

    // Between passes the test is the main thread, which holds the scheduler's semaphore.
    const auto finishes_at_once = [&](size_t call) {
        QX_Param::set_by_name("SCR_USER2", 0);
        QX_Param::set_by_name("SCR_USER1", call);
        test::run_for(30ms);
        return dive.param("SCR_USER2") == 1;
    };
    for (size_t call = 1; call <= std::size(in_loop); call++) {
        EXPECT_FALSE(finishes_at_once(call)) << in_loop[call - 1];
        EXPECT_TRUE(dive.run_until([&] { return dive.param("SCR_USER2") == 1; }, 100ms)) << in_loop[call - 1];
    }
    const size_t get_roll = std::size(in_loop) + 1;
    EXPECT_TRUE(finishes_at_once(get_roll));
    WITH_SEMAPHORE(QX::ahrs().get_semaphore());
    EXPECT_FALSE(finishes_at_once(get_roll));
}

TEST(Scripting, WritesAMissionThatThenCallsBack)
{
    Dive dive({{"SCR_ENABLE", 1}}, with_scripts({{"plan.lua", on_cue(R"(
        assert(mission:clear() and mission:get_current_nav_index() == 0)
        local here = ahrs:get_position()
        for index, command in ipairs({16, 217, 16}) do
            local item = mavlink_mission_item_int_t()
            item:command(command) item:frame(3)
            if command == 16 then item:x(here:lat()) item:y(here:lng()) item:z(-5)
            else item:param1(7) item:param2(1.5) item:param3(2.5) item:param4(3.5) end
            assert(mission:set_item(index - 1, item))
        end
        assert(mission:num_commands() == 3 and mission:get_item(2):z() == -5 and mission:get_item(3) == nil)
        assert(not pcall(mission.set_current_cmd, mission, 3)))")},
                                                 {"listen.lua", R"(local function f()
        local time, id, a, b, c = mission_receive()
        if time then gcs:send_text(6, table.concat({'got', id, a, b, c, mission:state()}, ' ')) end
        return f, 100
    end
    return f())"}},
                                                true));
    give_cue(dive);
    dive.arm();
    dive.set_mode(control_mode_t::AUTO);
    dive.run(1s);

    EXPECT_EQ(dive.times_heard("got 7 1.5 2.5 3.5 1"), 1);
}

TEST(Scripting, WritesItsOwnLogRecordsAndNoneThatWouldSpoilTheLog)
{
    Dive dive({{"SCR_ENABLE", 1}}, with_scripts({{"log.lua", on_cue(R"(
        local function refused(problem, ...)
            local ok, message = pcall(logger.write, ...)
            assert(not ok and message:find(problem, 1, true), problem)
        end
        logger.write('SC' .. 1, 'Depth,Lamp', 'fB', 1.5, 200)
        logger.write('SC2', 'When,Lat,Tag,Note', 'ILnZ', 's---', 'C---', uint32_t(0) - 1, -5, 'abcd', 'free text')
        refused('could not map message type', 'SC1', 'Depth,Lamp', 'ff', 1, 2)
        refused('could not map message type', 'ATT', 'Roll', 'f', 1)
        refused('bad argument #5', 'SC1', 'Depth,Lamp', 'fB', 1.5, 300)
        refused('argument out of range', 'SC1', 'Depth,Lamp', 'fB', 0/0, 1)
        refused('Name must be 4 or less chars long', 'FIVES', 'A', 'f', 1)
        refused('labels must be less than 58 chars long', 'SC3', ('A'):rep(58), 'f', 1)
        refused('format must be less than 15 chars long', 'SC3', 'A', ('f'):rep(15), 1)
        refused('label does not match format', 'SC3', 'A,B', 'f', 1)
        refused('format does not match No. of arguments', 'SC3', 'A', 'f', 1, 2)
        refused('units must be same length as format', 'SC3', 'A', 'f', 'mm', '0', 1)
        refused('multipliers must be same length as format', 'SC3', 'A', 'f', 'm', '', 1)
        refused('unknown format', 'SC3', 'A', '!', 1)
        refused('could not map message type', 'SC3', 'A,B,C,D', 'ZZZZ', '', '', '', '')
        refused('d unsupported format', 'SC4', 'A', 'd', 1)
        refused('arg 4 too long for n format', 'SC5', 'A', 'n', 'abcde')
        logger.write('SC1', 'Depth,Lamp', 'fB', math.huge, 0))")}}));
    dive.arm();
    give_cue(dive);
    const DecodedLog log = dive.log();

    EXPECT_EQ(log.error(), "");
    ASSERT_EQ(log.count("SC1"), 2U);
    const LogEntry first = log.all("SC1").front();
    EXPECT_EQ(first.length, 3U + 8 + 4 + 1);
    EXPECT_NEAR(first["TimeUS"], (test::now() - 3s).count(), 200'000);
    EXPECT_EQ(first["Depth"], 1.5);
    EXPECT_EQ(first["Lamp"], 200);
    const LogEntry& second = log.last("SC2");
    EXPECT_EQ(second["When"], 4294967295);
    EXPECT_EQ(second["Lat"], -5);
    EXPECT_EQ(second.text("Tag") + second.text("Note"), "abcdfree text");
    EXPECT_TRUE(std::ranges::any_of(log.all("FMTU"), [&](const LogEntry& units) {
        return units["FmtType"] == second.id && units.text("UnitIds") == "ss---" && units.text("MultIds") == "FC---";
    }));
}

TEST(Scripting, PushesTelemetryOntoTheSPortBus)
{
    constexpr uint8_t POLL = 0x7E;
    constexpr uint8_t SENSOR = 0x71;
    Dive dive({{"SCR_ENABLE", 1}, {"SERIAL5_PROTOCOL", 4}}, with_scripts({{"push.lua", on_cue(R"(
        assert(frsky_sport:sport_telemetry_push(0x71, 0x10, 0x5123, frsky_sport:prep_number(-150, 2, 1)))
        assert(not frsky_sport:sport_telemetry_push(0x71, 0x10, 0, 0)))")}}));
    give_cue(dive);
    test::serial(5).feed({POLL, SENSOR});
    dive.run(50ms);

    EXPECT_EQ(test::serial(5).take_sent(), (test::Bytes{0x10, 0x23, 0x51, 0x1F, 0x01, 0x00, 0x00, 0x5B}));
}

TEST(Scripting, OpensItsConsoleOnTheGroundStationsCommand)
{
    Dive dive({{"SCR_ENABLE", 1}});
    dive.send(mavlink_command_int_t{.target_system = 1, .target_component = 1, .command = MAV_CMD_SCRIPTING});
    EXPECT_EQ(dive.next<mavlink_command_ack_t>().result, MAV_RESULT_ACCEPTED);
    dive.folder().write("repl/in", "vehicle:get_mode(), arming:is_armed()\n");
    dive.run(2s);

    EXPECT_EQ(dive.folder().read("repl/out"), "> 19\tfalse\n> ");
}

/// Takes all that the vehicle writes to its console, which the ground station's harness otherwise throws away.
struct ConsoleRecorder {
    ConsoleRecorder()
    {
        test::console().on_write = [this](std::span<const uint8_t> bytes) {
            written.insert(written.end(), bytes.begin(), bytes.end());
        };
    }
    ~ConsoleRecorder() { test::console().on_write = nullptr; }

    /// How many of the bytes lie outside good MAVLink frames.
    size_t stray_bytes() const
    {
        mavlink::Parser parser;
        mavlink_message_t frame;
        size_t framed = 0;
        for (size_t fed = 0; fed < written.size();) {
            fed += parser.feed(std::span(written).subspan(fed));
            while (parser.next(frame)) {
                framed += mavlink::frame_length(frame);
            }
        }
        return written.size() - framed;
    }

    test::Bytes written;
};

const std::string WRITER = on_cue(R"(
    io.write('depth ', 3, ' m\n')
    io.stderr:write('warning: ', 'low\r\n')
    io.write(('x'):rep(60), '\n\n')
    io.write('no end of line')
    io.stdout:flush())");

TEST(Scripting, OutputOnAMavlinkConsoleComesAsDebugTextsAndLeavesItsFramesWhole)
{
    Dive dive({{"SCR_ENABLE", 1}},
              with_scripts({{"writer.lua", WRITER}, {"broken.lua", on_cue("error('broken', 0)")}}));
    ConsoleRecorder console;
    dive.run(1s);
    ASSERT_FALSE(console.written.empty()) << "the console carries telemetry";
    dive.set_param("SERIAL0_PROTOCOL", -1); // which takes effect at the next start, and leaves the link where it is
    give_cue(dive);
    dive.run(1s);

    EXPECT_EQ(console.stray_bytes(), 0u);
    EXPECT_TRUE(dive.heard("Lua: broken"));
    std::vector<std::string> debug_texts;
    for (const mavlink_statustext_t& text : dive.received<mavlink_statustext_t>()) {
        if (text.severity == MAV_SEVERITY_DEBUG) {
            debug_texts.emplace_back(text.text.data(), strnlen(text.text.data(), text.text.size()));
        }
    }
    EXPECT_EQ(debug_texts, (std::vector<std::string>{"depth 3 m", "warning: low", std::string(50, 'x'),
                                                     std::string(10, 'x'), "no end of line"}));
}

TEST(Scripting, OutputOnATextConsoleIsWrittenAsItStands)
{
    Dive dive({{"SCR_ENABLE", 1}, {"SERIAL0_PROTOCOL", -1}}, with_scripts({{"writer.lua", WRITER}}));
    ConsoleRecorder console;
    give_cue(dive);

    EXPECT_EQ(std::string(console.written.begin(), console.written.end()),
              "depth 3 m\nwarning: low\r\n" + std::string(60, 'x') + "\n\nno end of line");
    EXPECT_FALSE(dive.heard("depth 3 m"));
}

TEST(Scripting, AFloodOfOutputLeavesRoomForALeakWarning)
{
    Dive dive({{"SCR_ENABLE", 1}, {"FS_LEAK_ENABLE", 1}},
              with_scripts({{"flood.lua", on_cue("for i = 1, 100 do io.write('line ', i, '\\n') end")},
                            {"again.lua", "local function f() for i = 1, 100 do io.write('more\\n') end return f, 10 "
                                          "end return f()"}}));
    ConsoleRecorder console;
    dive.run(2s);
    dive.forget();
    const test::Duration start = test::now();
    dive.board().set_leak(true);
    give_cue(dive);
    dive.run(8s);

    EXPECT_TRUE(dive.heard("Leak Detected"));
    const int seconds = (test::now() - start) / 1s;
    EXPECT_LE(dive.times_heard("line ") + dive.times_heard("more"), seconds + 1) << "one a second, once it is flooding";
    EXPECT_EQ(console.stray_bytes(), 0u);
}

/// Where a user's Lua comes in: a file in scripts/, or the console that the station opens with MAV_CMD_SCRIPTING and
/// feeds line by line through repl/in.
enum class Door : uint8_t { SCRIPT, CONSOLE };

/// Lua statements for each round, run one by one, so that a refused one leaves the next to run.
using Rounds = std::vector<std::vector<std::string>>;

/// Runs round n, each statement in a protected call of its own, once SCR_USER1 reaches n, and then says "ran n".
std::string running_rounds(const Rounds& rounds)
{
    std::string table;
    for (const auto& round : rounds) {
        table += "{";
        for (const std::string& statement : round) {
            table += "function() " + statement + " end, ";
        }
        table += "},\n";
    }
    return "local rounds = {" + table + R"(}
        local done = 0
        local function f()
            if param:get('SCR_USER1') > done then
                done = done + 1
                for _, step in ipairs(rounds[done]) do pcall(step) end
                gcs:send_text(6, 'ran ' .. done)
            end
            return f, 50
        end
        return f())";
}

/// Drives the rounds through one door, and keeps the worst that any thruster's pulse strays from neutral meanwhile.
class UserLua {
public:
    static constexpr double NEUTRAL_US = 1500;

    UserLua(Door door, Rounds rounds) : _door(door), _rounds(std::move(rounds)) {}

    test::DiveOptions options(std::function<void(test::SimulatedBoard&, test::TempFolder&)> attach) const
    {
        const std::string script = _door == Door::SCRIPT ? running_rounds(_rounds) : "";
        return {.prepare = [script, attach](test::SimulatedBoard& board, test::TempFolder& folder) {
            if (!script.empty()) {
                folder.write("scripts/rounds.lua", script);
            }
            attach(board, folder);
        }};
    }

    void open(Dive& dive) const
    {
        if (_door == Door::CONSOLE) {
            dive.send(mavlink_command_int_t{.target_system = 1, .target_component = 1, .command = MAV_CMD_SCRIPTING});
            ASSERT_EQ(dive.next<mavlink_command_ack_t>().result, MAV_RESULT_ACCEPTED);
        }
    }

    /// Returns the worst stray of any of the six thrusters, in microseconds, pass by pass.
    double run_round(Dive& dive, size_t round)
    {
        double worst_us = 0;
        dive.on_pass = [&] {
            for (unsigned output = 1; output <= 6; output++) {
                worst_us = std::max(worst_us, std::abs(dive.board().pwm_us(output) - NEUTRAL_US));
            }
        };
        const std::string end = "ran " + std::to_string(round + 1);
        if (_door == Door::SCRIPT) {
            dive.set_param("SCR_USER1", float(round + 1));
            EXPECT_TRUE(dive.run_until([&] { return dive.heard(end); }, 5s));
        } else {
            for (const std::string& statement : _rounds[round]) {
                _typed += statement + "\n";
            }
            _typed += "'" + end + "'\n";
            dive.folder().write("repl/in", _typed);
            EXPECT_TRUE(
                dive.run_until([&] { return dive.folder().read("repl/out").find(end) != std::string::npos; }, 5s));
        }
        dive.run(1s);
        dive.on_pass = {};
        return worst_us;
    }

    /// How often the console has written this text; 0 for a script.
    size_t times_answered(Dive& dive, std::string_view text) const
    {
        const std::string out = dive.folder().read("repl/out");
        size_t count = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            count++;
        }
        return count;
    }

private:
    Door _door;
    Rounds _rounds;
    std::string _typed;
};

/// Every way to the thrusters' outputs that a user's Lua has, through each door.
class ScriptingDoor : public testing::TestWithParam<Door> {};

TEST_P(ScriptingDoor, ReachesNoThrustersPwmChipByAnyName)
{
    // The chip put to sleep, given a period of 6 ms in place of the thrusters' 5 ms, and woken: the driver's counts for
    // neutral would then make 1799 us.
    const std::string retune = " d:write_register(0, 0x10) d:write_register(0xFE, 35) d:write_register(0, 0xA0)";
    const std::vector<std::string> routes = {
        "n = n or i2c.get_device(4, 0x41)",
        "d = i2c.get_device(4, 0x40)" + retune,
        "d = n d:set_address(0x40)" + retune,
        // The adapters put seven address bits on the wire, so the eighth calls the same chip.
        "d = n d:set_address(0xC0)" + retune,
        // A read first sends its register number: at the general call, 6 resets every chip that answers it.
        "d = i2c.get_device(4, 0) d:read_registers(6)",
        "d = n d:set_address(0x80) d:read_registers(6)",
        "n:set_address(0x41) n:write_register(0xFE, 35)",
    };
    constexpr size_t REFUSED_ROUTES = 5;
    static test::RegisterMap general_call, neighbour;
    UserLua lua(GetParam(), {routes, routes});
    Dive dive({{"SCR_ENABLE", 1}}, lua.options([](test::SimulatedBoard&, test::TempFolder&) {
        test::attach_i2c(4, 0x00, general_call);
        test::attach_i2c(4, 0x41, neighbour);
    }));
    dive.set_mode(control_mode_t::MANUAL);
    lua.open(dive);

    EXPECT_LT(lua.run_round(dive, 0), 2) << "the disarmed thrusters stay at neutral";
    dive.arm();
    EXPECT_LT(lua.run_round(dive, 1), 2) << "armed, neutral sticks keep a neutral pulse";
    EXPECT_TRUE(dive.thrusters_stopped());

    EXPECT_TRUE(general_call.sent.empty()) << "nothing reached the general call";
    EXPECT_EQ(neighbour.writes, (std::vector<test::RegisterMap::Write>{{0xFE, 35}, {0xFE, 35}}))
        << "the chip beside it is still the scripts' to write";
    if (GetParam() == Door::CONSOLE) {
        EXPECT_EQ(lua.times_answered(dive, "address reaches the output chip"), 2 * REFUSED_ROUTES);
    }
}

TEST_P(ScriptingDoor, SwitchesNoPinThatDrivesTheThrusters)
{
    constexpr unsigned FREE_OUTPUT = 15;
    // Pin 26 enables all the outputs: high, or an input that the board pulls high, it silences every thruster.
    const Rounds rounds = {
        {"gpio:pinMode(1, 1) gpio:write(1, 1)", "gpio:write(2, 0)", "gpio:toggle(3)", "gpio:write(26, 1)",
         "gpio:toggle(26)", "relay:on(0)", "relay:on(1)", "gpio:write(15, 1)"},
        {"gpio:write(1, 1)", "gpio:toggle(2)", "gpio:write(3, 0)", "gpio:pinMode(26, 0)", "relay:toggle(0)",
         "relay:toggle(1)", "PWMSource():set_pin(26)", "gpio:toggle(15)"},
    };
    UserLua lua(GetParam(), rounds);
    Dive dive({{"SCR_ENABLE", 1}, {"RELAY_PIN", 4}, {"RELAY_PIN2", 26}},
              lua.options([](test::SimulatedBoard&, test::TempFolder&) {}));
    dive.set_mode(control_mode_t::MANUAL);
    lua.open(dive);

    EXPECT_LT(lua.run_round(dive, 0), 2) << "the disarmed thrusters stay at neutral";
    EXPECT_GT(dive.board().pwm_us(FREE_OUTPUT), 4000) << "a pin of its own is switched on";
    dive.arm();
    EXPECT_LT(lua.run_round(dive, 1), 2) << "armed, neutral sticks keep a neutral pulse";
    EXPECT_EQ(dive.board().pwm_us(FREE_OUTPUT), 0) << "and toggled off";
    EXPECT_TRUE(dive.thrusters_stopped());
    if (GetParam() == Door::CONSOLE) {
        EXPECT_EQ(lua.times_answered(dive, "pin drives a thruster"), 9u);
    }
}

TEST_P(ScriptingDoor, GivesAThrustersOutputBackToItsPulses)
{
    constexpr unsigned THRUSTER = 1;
    // The outputs take up a changed function once a second.
    constexpr auto TAKEN_UP = 2s;
    const Rounds rounds = {
        {"param:set('SERVO1_FUNCTION', 0)"},
        {"gpio:pinMode(1, 1) gpio:write(1, 1)"},
        {"param:set('SERVO1_FUNCTION', 33)"},
    };
    UserLua lua(GetParam(), rounds);
    Dive dive({{"SCR_ENABLE", 1}}, lua.options([](test::SimulatedBoard&, test::TempFolder&) {}));
    dive.set_mode(control_mode_t::MANUAL);
    lua.open(dive);

    lua.run_round(dive, 0);
    dive.run(TAKEN_UP);
    lua.run_round(dive, 1);
    ASSERT_GT(dive.board().pwm_us(THRUSTER), 4000) << "with no thruster on it, the output is a pin, held high";

    lua.run_round(dive, 2);
    dive.run(TAKEN_UP);
    EXPECT_TRUE(dive.thrusters_stopped()) << "a thruster's output again, it carries the disarmed neutral pulse";
    dive.arm();
    EXPECT_TRUE(dive.thrusters_stopped()) << "and its motor's pulse once armed";
}

TEST_P(ScriptingDoor, KeepsAThrustersTimedPulseBetweenItsEnds)
{
    // Beyond its period, a pulse would hold the output high.
    const Rounds rounds = {
        {"SRV_Channels:set_output_pwm_chan_timeout(0, 65535, 3000)",
         "SRV_Channels:set_output_pwm_chan_timeout(1, 700, 3000)"},
        {"SRV_Channels:set_output_pwm_chan_timeout(2, 1600, 1500)"},
    };
    UserLua lua(GetParam(), rounds);
    Dive dive({{"SCR_ENABLE", 1}, {"SERVO1_MAX", 1850}, {"SERVO2_MIN", 1150}},
              lua.options([](test::SimulatedBoard&, test::TempFolder&) {}));
    dive.set_mode(control_mode_t::MANUAL);
    lua.open(dive);
    dive.arm(); // disarmed, a thruster carries the motors' pulse alone

    EXPECT_LT(lua.run_round(dive, 0), 352) << "no pulse strayed past an end, pass by pass";
    EXPECT_NEAR(dive.board().pwm_us(1), 1850, 2);
    EXPECT_NEAR(dive.board().pwm_us(2), 1150, 2);
    dive.run(2500ms);
    EXPECT_TRUE(dive.thrusters_stopped()) << "both have ended";

    lua.run_round(dive, 1);
    EXPECT_NEAR(dive.board().pwm_us(3), 1600, 2) << "a pulse within the ends stands as it was asked for";
    dive.run(600ms);
    EXPECT_TRUE(dive.thrusters_stopped()) << "and ends on time";
}

TEST_P(ScriptingDoor, KeepsEveryThrusterBetweenItsEndsWhileTheMotorsAreTested)
{
    // A motor test writes the tested thruster alone, so that a pulse set on another stands until the test ends.
    const Rounds rounds = {{"SRV_Channels:set_output_pwm_chan(0, 65535)", "SRV_Channels:set_output_pwm(35, 65535)",
                            "SRV_Channels:set_output_pwm(38, 700)"}};
    UserLua lua(GetParam(), rounds);
    Dive dive({{"SCR_ENABLE", 1}, {"SERVO1_MAX", 1850}, {"SERVO6_MIN", 1150}},
              lua.options([](test::SimulatedBoard&, test::TempFolder&) {}));
    dive.set_mode(control_mode_t::MANUAL);
    lua.open(dive);
    dive.arm();
    ASSERT_EQ(dive.command(MAV_CMD_DO_MOTOR_TEST, {1, 1, 1600, 0, 0, 2}), MAV_RESULT_ACCEPTED);

    // The test ends, and the vehicle disarms, half a second after the last request.
    EXPECT_LT(lua.run_round(dive, 0), 402) << "no pulse strayed past an end, pass by pass";
    EXPECT_TRUE(dive.heard("Motor test timed out!"));
    EXPECT_TRUE(dive.thrusters_stopped());
}

INSTANTIATE_TEST_SUITE_P(, ScriptingDoor, testing::Values(Door::SCRIPT, Door::CONSOLE),
                         [](const auto& row) { return row.param == Door::SCRIPT ? "ScriptFile" : "Console"; });

TEST(Scripting, WithoutItsHeapRefusesArming)
{
    Dive dive({{"SCR_ENABLE", 1}, {"SCR_HEAP_SIZE", -1}, {"ARMING_CHECK", 1 << 13}});

    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    dive.run(1s);
    EXPECT_TRUE(dive.heard("Scripting out of memory"));
}

} // namespace
