#include "scripting/sandbox.h"
#include "scripting/scripting.h"
#include "tests/support/buses.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/pins.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <filesystem>
#include <pthread.h>
#include <unistd.h>

namespace {

/// The scripting thread's stack, as it asks for it and as the scheduler adds to it.
constexpr size_t SCRIPTING_STACK_BYTES = (256 + 17) * 1024;
#ifdef __SANITIZE_THREAD__
// Instrumented for the thread sanitizer, the same nesting needs three to four times the stack. The other builds prove
// the limit at the real size.
constexpr size_t INSTRUMENTED_STACK_FACTOR = 4;
#else
constexpr size_t INSTRUMENTED_STACK_FACTOR = 1;
#endif

/// A sandbox on an interpreter of the test's own, in a program that has no vehicle.
class Sandbox : public testing::Test {
protected:
    // Plain C strings are enough for fixed texts; a test whose texts hold temporary paths needs a
    // table of its own with std::string.
    struct Case {
        const char* source;
        const char* outcome;
    };

    Sandbox()
    {
        // The state is prepared before a sandbox is made in it. What create_sandbox() pushes stays
        // at index 1 for the whole test, and evaluate() counts on finding it there.
        prepare_for_sandboxes(L);
        create_sandbox(L);
    }
    ~Sandbox() override { lua_close(L); }

    /// The values of an expression or a block, joined by spaces, or its error without the place.
    std::string evaluate(const std::string& source)
    {
        // The source is first tried as an expression, with "return " before it. A block such as "a
        // = 1 return a" doesn't compile that way, so its error message is popped and the source is
        // loaded again as it stands. Without the pop the chunk would sit at index 3 and the
        // results would be counted from the wrong place.
        if (luaL_loadstring(L, ("return " + source).c_str()) != LUA_OK) {
            lua_pop(L, 1);
            EXPECT_EQ(luaL_loadstring(L, source.c_str()), LUA_OK) << source;
        }
        // A copy of the environment goes on top of the chunk, and set_environment() uses it up,
        // which leaves the chunk on top for lua_pcall().
        lua_pushvalue(L, 1);
        set_environment(L, -2);
        const bool failed = lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK;
        std::string text;
        // Results, or the one error value, start at index 2, where the chunk was. The last index
        // is taken before the loop because luaL_tolstring() pushes a string in each round, which
        // the lua_pop() takes off again.
        for (int i = 2, last = lua_gettop(L); i <= last; i++, lua_pop(L, 1)) {
            text += std::string(i > 2 ? " " : "") + luaL_tolstring(L, i, nullptr);
        }
        lua_settop(L, 1);
        // An error raised in the snippet's first line begins with [string "..."]:1: and the 5
        // characters from the bracket to the space are skipped with all that precedes them. A
        // result that is no error is left whole, whatever it begins with.
        return failed && text.starts_with("[string") ? text.substr(text.find("]:1: ") + 5) : text;
    }

    // Rows run in order and share their globals. A failed row is reported with its source and the
    // rest still run.
    void expect(std::initializer_list<Case> cases)
    {
        for (const Case& each : cases) {
            EXPECT_EQ(evaluate(each.source), each.outcome) << each.source;
        }
    }

    // Being a member initializer, this runs before the constructor's body, which already needs the
    // state.
    lua_State* const L = luaL_newstate();
};

TEST_F(Sandbox, HoldsWhatIsOfferedAndNoWayToWhatIsShared)
{
    // The names are sorted because pairs() promises no order. The helper becomes a global of the
    // sandbox, which is why "keys" itself is in the first list below.
    evaluate("function keys(t) local k = {} for n in pairs(t) do k[#k + 1] = n end table.sort(k) "
             "return table.concat(k, ' ') end");
    // The first two rows are complete lists, so a name added to the sandbox or to io fails here
    // until it is listed. The key 'status\0' must not pass for 'status', as it would in a
    // comparison that stops at the zero. The last row shows the number types: integers have 32
    // bits, and 16777217, which is 2^24 + 1, becomes 16777216 as a single-precision float.
    expect({
        {"keys(_ENV)",
         "LED Location PWMSource Parameter QX_HAL::AnalogSource QX_HAL::I2CDevice QX_HAL::UARTDriver RC_Channel RPM "
         "SRV_Channels Vector2f Vector3f ahrs analog arming assert baro battery button error frsky_sport gcs gpio gps "
         "i2c io ipairs keys logger math mavlink_mission_item_int_t micros millis mission mission_receive next notify "
         "pairs param pcall proximity rangefinder rc relay serial serialLED setmetatable string table terrain tonumber "
         "tostring type uint32_t utf8 vehicle"},
        {"keys(io)", "close flush input lines open output read stderr stdin stdout type write"},
        {"string.dump, ('').dump, io.stdout.setvbuf", "nil nil nil"},
        {"gps.__index, uint32_t().__index, io.stdout.__index, ('').__index", "nil nil nil nil"},
        {"PWMSource().__gc, io.stdout.__gc, gps[1], gps['status\\0']", "nil nil nil nil"},
        {"setmetatable({}, {__gc = false})", "bad argument #2 to 'setmetatable' (__gc is not allowed)"},
        {"setmetatable(gps, {})", "bad argument #1 to 'setmetatable' (table expected, got gps)"},
        {"setmetatable({}, {__index = {a = 1}}).a", "1"},
        {"math.maxinteger, 16777217 + 0.0 == 16777216", "2147483647 true"},
    });
}

TEST_F(Sandbox, ReadsAndWritesFilesButNotTheProcessInput)
{
    // Relative names in the snippets resolve in this folder once it is entered.
    test::TempFolder folder;
    folder.enter();
    test::Params params;
    // The process's input is replaced by a pipe that holds a line ready to be read. If a script
    // could reach it, io.read() would return "frame" and not nil.
    int link[2];
    ASSERT_EQ(pipe(link), 0);
    ASSERT_EQ(write(link[1], "frame\n", 6), 6);
    dup2(link[0], STDIN_FILENO);
    // The file begins "12 2.5" and a line break, followed by 5000 letters. Reading 'n', 'n', 'L'
    // takes the first line, and the comparison keeps just the 12; 'a' then finds the 5000 letters.
    // Seeking to 3 skips "12 ", so 'l' reads "2.5".
    expect({
        {"io.read(), io.stdin:read('a') == ''", "nil true"},
        {"io.open('f', 'w'):write(12, ' ', 2.5, '\\n', ('x'):rep(5000)):close()", "true"},
        {"f = io.open('f') return f:read('n', 'n', 'L') == 12, #f:read('a'), f:seek('set', 3), f:read('l'), f:close()",
         "true 5000 3 2.5 true"},
        {"io.open('absent')", "nil absent: No such file or directory 2"},
        {"io.type(io.open('@PARAM/param.pck')), io.stdout:flush()", "file true"},
    });
}

TEST_F(Sandbox, OpensOnlyWhatFileTransferReaches)
{
    // The secret exists and can be read by the test's own process, so a refusal below comes from
    // the sandbox's check and not from a missing file.
    const test::TempFolder outside;
    outside.write("secret", "key");
    test::TempFolder folder;
    folder.enter();
    folder.write("sub/inside", "12345");
    test::Params params;
    // The link lies inside the permitted folder but leads out of it, so a check of the name's text
    // alone would let it through.
    std::filesystem::create_directory_symlink(outside.path(), folder.path("link"));
    // This goes up from the entered folder and down into the other one by its bare name, the
    // relative way out that needs no link.
    const std::string sibling = "../" + std::filesystem::path(outside.path()).filename().string();
    const std::string refused = ": Permission denied 13";
    const std::string secret = outside.path("secret");
    const struct {
        std::string source;
        std::string outcome;
    } cases[] = {
        {"io.open('" + secret + "')", "nil " + secret + refused},
        {"io.open('" + sibling + "/secret')", "nil " + sibling + "/secret" + refused},
        {"io.open('link/secret')", "nil link/secret" + refused},
        {"io.open('link/made', 'w')", "nil link/made" + refused},
        {"io.open('/proc/self/mem', 'r+')", "nil /proc/self/mem" + refused},
        {"io.lines('link/secret')", "cannot open file 'link/secret' (Permission denied)"},
        {"io.output('link/made')", "cannot open file 'link/made' (Permission denied)"},
        {"io.open('sub/../sub/inside'):read('a')", "12345"},
        {"io.open('sub/new', 'w'):close(), io.type(io.open('@PARAM/param.pck'))", "true file"},
    };
    // The last two rows must succeed: a path with ".." is accepted as long as it ends up inside,
    // and so are a new file and the virtual parameter file.
    for (const auto& row : cases) {
        EXPECT_EQ(evaluate(row.source), row.outcome) << row.source;
    }
    // Being refused is not enough: opening with 'w' creates the file, so a check made after the
    // open would leave "made" behind.
    EXPECT_FALSE(std::filesystem::exists(outside.path("made")));
}

TEST_F(Sandbox, RefusesEndlessNestingWithinTheThreadsStack)
{
    // Static, so that the lambda can reach it without a capture; one with captures wouldn't
    // convert to the plain function pointer that pthread_create() takes.
    static std::string outcome;
    const auto recurse = [](void* test) -> void* {
        // Each level of f is called from within string.gsub, so the C stack nests along with
        // Lua's. The match with 190 optional letters makes the pattern matcher recurse deeply on
        // top of that at each level. Lua's own limit has to stop this before the thread's stack
        // runs out, or the test program crashes.
        outcome = static_cast<decltype(this)>(test)->evaluate(
            "local function f() local _ = ('a'):rep(190):match(('a?'):rep(190)) string.gsub('a', '.', f) end f()");
        return nullptr;
    };
    // The test's main thread usually has a far larger stack, on which too generous a limit would
    // go unnoticed, so the nesting runs on a thread of the scripting thread's size.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, SCRIPTING_STACK_BYTES * INSTRUMENTED_STACK_FACTOR);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, recurse, this), 0);
    // Joining comes before the outcome is read, since the other thread writes it without a lock.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);

    EXPECT_EQ(outcome, "C stack overflow");
}

TEST_F(Sandbox, ChecksEveryCallBeforeItReachesTheSystem)
{
    // In a call with a colon the object itself is argument 1, so the first value in the brackets
    // is reported as #2. Numbers are converted as Lua does it: '1' and 255.0 pass as integers, 1.5
    // does not. 65536 is one more than a 16-bit sequence number can hold. The type name with
    // colons can be reached only by indexing _ENV, since it is no Lua identifier.
    expect({
        {"terrain:enabled(1, 2)", "bad argument #1 to 'enabled' (terrain not supported on this firmware)"},
        {"logger.write()", "bad argument #1 to 'write' (logger not supported on this firmware)"},
        {"terrain.TerrainStatusOK, gps.GPS_OK_FIX_3D_RTK_FIXED, mission.MISSION_RUNNING", "2 6 1"},
        {"gpio:read()", "bad argument #1 to 'read' (too few arguments)"},
        {"gpio:read(1, 2)", "bad argument #3 to 'read' (too many arguments)"},
        {"gpio:read(1.5)", "bad argument #2 to 'read' (number has no integer representation)"},
        {"gpio:read({})", "bad argument #2 to 'read' (number expected, got table)"},
        {"gpio:read(256)", "bad argument #2 to 'read' (argument out of range)"},
        {"gpio:write(-1, 2)", "bad argument #2 to 'write' (argument out of range)"},
        {"gpio:write(255, 2)", "bad argument #3 to 'write' (argument out of range)"},
        {"gpio:write(255, '1') return gpio:read(255.0)", "true"},
        {"param:get(true)", "bad argument #2 to 'get' (string expected, got boolean)"},
        {"Vector3f():scale(1/0)", "bad argument #2 to 'scale' (argument out of range)"},
        {"Vector3f():x(0/0)", "bad argument #2 to 'x' (x out of range)"},
        {"Vector3f():dot(Vector2f())", "bad argument #2 to 'dot' (Vector3f expected, got Vector2f)"},
        {"Vector3f().length(gps)", "bad argument #1 to 'length' (Vector3f expected, got gps)"},
        {"Location():alt(8300000)", "bad argument #2 to 'alt' (alt out of range)"},
        {"Location():lat(1, 2)", "bad argument #3 to 'lat' (too many arguments)"},
        {"mavlink_mission_item_int_t():seq(65536)", "bad argument #2 to 'seq' (seq out of range)"},
        {"_ENV['QX_HAL::UARTDriver']():read()", "Internal error, null pointer"},
        {"millis(1)", "millis expected 0 arguments got 1"},
    });
}

TEST_F(Sandbox, CalculatesWithVectorsAndLocations)
{
    // V() makes a Vector3f when it is given z, else a Vector2f, and sets the components one at a
    // time.
    evaluate(
        "function V(x, y, z) local v = z and Vector3f() or Vector2f() v:x(x) v:y(y) if z then v:z(z) end return v end");
    // First row: (1, 2, 3) x (0, 0, 1) is (2, -1, 0), doubled (4, -2, 0), plus (1, 1, 1) gives (5,
    // -1, 1), less (0, 0, 5) gives (5, -1, -4). In Lua 0 counts as true, so terrain_alt(0) sets
    // the flag, which reads back as 1. A point 100 m east has the bearing pi / 2, and an altitude
    // lower by 250 cm is 2.5 m down. The empty outcome means no value at all; a nil would read
    // "nil".
    expect({
        {"v = V(1, 2, 3):cross(V(0, 0, 1)):scale(2) + V(1, 1, 1) - V(0, 0, 5) return v:x(), v:y(), v:z()",
         "5.0 -1.0 -4.0"},
        {"V(1, 2, 3):dot(V(4, 5, 6)), V(3, 4):length(), (V(1, 1) - V(1, 1)):is_zero()", "32.0 5.0 true"},
        {"v = Vector3f() v:normalize() return v:is_nan(), v:is_inf()", "true false"},
        {"v = V(2, 0) v:normalize() v:rotate(math.pi / 2) return v:y()", "1.0"},
        {"a = Location() a:terrain_alt(0) return a:relative_alt(), a:terrain_alt(), a:origin_alt()", "0 1 0"},
        {"a, b = Location(), Location() b:offset(0, 100) b:alt(-250) "
         "return ('%.1f %.2f %.1f'):format(a:get_distance(b), a:get_bearing(b), a:get_distance_NED(b):z())",
         "100.0 1.57 2.5"},
        {"Location():get_vector_from_origin_NEU()", ""},
    });
}

TEST_F(Sandbox, BoxesUnsignedNumbers)
{
    evaluate("U = uint32_t most = U(4294967295)");
    // Arithmetic wraps at 2^32, so most * most is 1. The shift count wraps at 256: 257 shifts by
    // 1, while 32 shifts the bit out. Division drops the fraction, with / as with //. U(5) == 5 is
    // false because Lua doesn't ask a metamethod when the operands differ in type, though < and <=
    // do work with plain numbers.
    expect({
        {"most, most:toint(), most + 1, U() - 1, most * most", "4294967295 -1 0 4294967295 1"},
        {"U(7) / 2, U(7) // 2, 7 % U(4), U(2.9), U('12'), U(3):tofloat()", "3 3 3 2 12 3.0"},
        {"U(1) << 31, U(1) << 32, U(1) << 257, most >> 31, most >> 255", "2147483648 0 2 1 0"},
        {"~U(), U(6) & 3, U(6) | 3, U(6) ~ 3", "4294967295 2 7 5"},
        {"U(5) == 5, U(5) == U(5), 5 < most, most <= 5, U(5) <= 5, U(5) < 5", "false true true false true false"},
        {"U(1) // 0", "attempt to divide by zero"},
        {"U(1) % 0", "attempt to divide by zero"},
        {"U(-1)", "bad argument #1 to 'U' (Unable to coerce to uint32_t)"},
        {"U(5e9)", "bad argument #1 to 'U' (Unable to coerce to uint32_t)"},
        {"U(1, 2)", "bad argument #2 to 'U' (too many arguments)"},
        {"most:toint(1)", "bad argument #2 to 'toint' (Expected 1 argument)"},
    });
}

TEST_F(Sandbox, SetsParametersByHandle)
{
    QX_Scripting scripting;
    test::Params params("SCR_", scripting);
    // The parameter must be registered by then, since the result of find() is dereferenced. From
    // here on SCR_USER2 refuses 10 and more, so the three attempts at 20 fail and leave it at 0.
    QX_Param::set_value_check(*QX_Param::find("SCR_USER2", nullptr), [](float value) { return value < 10; });
    // The handle p goes from row to row. An integer parameter drops the fraction, -2.9 to -2, and
    // one of 8 bits is limited, 300 to 127 and -200 to -128. After a failed init() the handle
    // refers to nothing, not to SCR_USER2 from the row before: get() returns no value, hence two
    // words for three calls. 1e39 is beyond the largest float and counts as infinite, while
    // 3.4028235e38 is that largest float and is accepted.
    expect({
        {"p = Parameter() return p:set(1), p:init('SCR_VM_I_COUNT'), p:set(-2.9), p:get()", "false true true -2.0"},
        {"p:init('SCR_DEBUG_LVL'), p:set(300), p:get()", "true true 127.0"},
        {"p:set(-200), p:get(), param:set('SCR_DEBUG_LVL', 200), param:get('SCR_DEBUG_LVL')", "true -128.0 true 127.0"},
        {"p:init('SCR_USER1'), p:set_and_save(0)", "true true"},
        {"p:init('SCR_USER2'), p:set(20), p:set_and_save(20), param:set_and_save('SCR_USER2', 20), p:get()",
         "true false false false 0.0"},
        {"p:init('SCR_NOTHING'), p:set_and_save(1), p:get()", "false false"},
        // No parameter takes a value that is not a finite float; the script goes on.
        {"p:init('SCR_USER3'), p:set(0 / 0), p:set(math.huge), p:set_and_save(-math.huge), p:set(1e39), p:get()",
         "true false false false false 0.0"},
        {"param:set('SCR_USER3', 0 / 0), param:set_and_save('SCR_USER3', 1e39), param:set('SCR_VM_I_COUNT', -1e39)",
         "false false false"},
        {"param:set('SCR_USER3', 3.4028235e38), param:get('SCR_USER3') == 3.4028234663852886e38", "true true"},
    });
    // set() alone changes the value in memory and stores nothing.
    EXPECT_FALSE(params.stored("SCR_DEBUG_LVL"));
    EXPECT_TRUE(params.stored("SCR_USER1")) << "setting a default again stores it";
}

TEST_F(Sandbox, SharesFourI2CDevices)
{
    new QX_Scripting; // keeps its devices for good
    // One chip answers, on bus 1 at address 0x20, and its register 15 holds 0x6A, which is the 106
    // read below.
    test::RegisterMap chip;
    chip[0x0F] = 0x6A;
    test::attach_i2c(1, 0x20, chip);
    test::remove_i2c_bus(2);
    // Nothing answers at 0x21, so the write returns false and the read returns no value at all.
    // The same handle works once its address is changed to 0x20. With d and the three from the
    // loop four devices are taken, and the fifth is refused; the rejected calls at the top took
    // none.
    expect({
        {"i2c.get_device(1)", "bad argument #1 to 'get_device' (require i2c bus and address)"},
        {"i2c.get_device(5, 0)", "bad argument #1 to 'get_device' (bus out of range)"},
        {"i2c.get_device(0, 128)", "bad argument #2 to 'get_device' (address out of range)"},
        {"i2c.get_device(2, 0)", "bad argument #1 to 'get_device' (i2c device nullptr)"},
        {"d = i2c.get_device(1, 0x21, 100000, true) return d:write_register(1, 2), d:read_registers(15)", "false"},
        {"d:set_address(0x20) return d:write_register(1, 2), d:read_registers(15)", "true 106"},
        {"for i = 1, 3 do i2c.get_device(1, i) end", ""},
        {"i2c.get_device(1, 4)", "bad argument #1 to 'get_device' (no i2c devices available)"},
    });
    EXPECT_TRUE(chip.was_written(1, 2));
}

TEST_F(Sandbox, MeasuresPulsesUntilTheSourceIsCollected)
{
    // The table has weak keys, so it doesn't keep the source alive, yet gives a way to it after
    // the global is gone.
    expect({{"source = PWMSource() weak = setmetatable({[source] = 1}, {__mode = 'k'}) return source:set_pin(5)",
             "true"}});
    test::run_for(1ms);
    test::gpio().set_level(5, true);
    test::run_for(1500us);
    test::gpio().set_level(5, false);
    // The level was high for 1500 us, which with a single pulse is the average too. Then the last
    // strong reference is dropped.
    expect({{"source:get_pwm_us(), source:get_pwm_avg_us()", "1500 1500"}, {"source = nil", ""}});

    // Lua removes a collected key from a weak table only in the cycle after its finalizer has run.
    // So next(weak) still yields the finalized source, and set_pin(6) on it must not attach an
    // interrupt that nobody would remove.
    lua_gc(L, LUA_GCCOLLECT, 0);
    evaluate("next(weak):set_pin(6)");
    EXPECT_FALSE(test::gpio().has_interrupt(5));
    EXPECT_FALSE(test::gpio().has_interrupt(6));
}

} // namespace
