/*
 * Runs the scripting engine as a whole, with its own thread, on the test clock: scripts are
 * written to a temporary folder, time is let run, and the outcome is read from a trace file, the
 * status texts and the pins. Files and parameters must be in place before start(), because the
 * engine looks at them as soon as it runs. The console tests build on the same fixture and talk to
 * the engine through two files in "repl", one for what is typed and one for what is answered.
 */
#include "control/mission/command.h"
#include "mavlink/messages/command_int.h"
#include "scripting/scripting.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"
#include "tests/support/status_texts.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Lets a script leave a mark in the file "trace".
const std::string NOTE =
    "local function note(...) local f = io.open('trace', 'a') f:write(...) f:write(' ') f:close() end ";

// The members are built in the order of their declaration, and params needs the scripting object
// above it. The folder is entered in the constructor, long before init() first looks for "scripts"
// there.
class Scripts : public testing::Test {
protected:
    Scripts() { folder.enter(); }

    void add(const std::string& name, const std::string& source) { folder.write("scripts/" + name, NOTE + source); }
    std::string trace() const { return folder.read("trace"); }

    void start(test::Duration duration = 10ms)
    {
        scripting.init();
        test::run_for(duration);
    }

    // As the tests use it, 0 starts the console and 1 stops it; 2 stands for an action that isn't
    // supported.
    MAV_RESULT command(float action) { return scripting.handle_command_int_packet({.param1 = action}); }

    test::TempFolder folder;
    test::StatusTexts texts;
    QX_Scripting& scripting = *new QX_Scripting; // its thread outlives the test
    test::Params params{"SCR_", scripting, {{"SCR_ENABLE", 1}}};
};

TEST_F(Scripts, RunAfterTheDelayThatTheyReturn)
{
    // The delay of 250.9 ms is cut to 250. The function run then returns another one and 100000
    // ms, which falls due at 100250. That one returns nothing, which ends the script without a
    // report: the missing ROMFS directory stays the only text.
    add("steps.lua", R"(
        local function last() note(tostring(millis())) end
        local function later() note(tostring(millis())) return last, 100000 end
        return later, 250.9)");
    start(200s);

    EXPECT_EQ(trace(), "250 100250 ");
    EXPECT_EQ(texts.all(), std::vector<std::string>{"Lua: open directory (@ROMFS/scripts) failed"});
}

TEST_F(Scripts, TakeTurnsWhenDueTogetherAndTreatBadDelaysAsZero)
{
    folder.write("@ROMFS/scripts/b.lua", NOTE + "local function f() note('b') return f, 100 end return f, 100");
    add("a.lua", "local function f() note('a') return f, 100 end return f, 100");
    // The delays 1, -5, 0/0 and 0 lead to four runs, the bad ones at once like the zero. The
    // fourth run returns math.huge, which brings no fifth.
    add("now.lua", "local d = {-5, 0/0, 0, math.huge} local function f() note('n') return f, table.remove(d, 1) end "
                   "return f, 1");
    // Neither of these runs: the ending is compared with its case, and a name needs something
    // before it.
    add("upper.LUA", "note('no')");
    add(".lua", "note('no')");
    start(250ms);

    // a and b fall due together at 100 and at 200 ms and keep their order in both rounds; the
    // third round would come after the 250 ms.
    EXPECT_EQ(trace(), "n n n n a b a b ");
}

struct Fault {
    const char* source;
    MAV_SEVERITY severity;
    // Part of the text is enough; it needn't be the whole message.
    const char* report;
};

class FaultyScript : public Scripts, public testing::WithParamInterface<Fault> {};

TEST_P(FaultyScript, IsReportedOnceAndTheOthersGoOn)
{
    // The good script needs string.rep and io.open in each run. If the scripts shared those
    // tables, the row that sets them to nil would break it as well.
    add("good.lua", "local function f() note(('g'):rep(1)) return f, 100 end return f, 100");
    // Written without NOTE, so that the faulty source stands alone in its file.
    folder.write("scripts/x.lua", GetParam().source);
    start(350ms);

    EXPECT_TRUE(texts.heard(GetParam().severity, GetParam().report)) << testing::PrintToString(texts.all());
    // A count of one shows that the faulty script is dropped after its report and not run again.
    EXPECT_EQ(texts.count(GetParam().report), 1U);
    EXPECT_EQ(trace(), "g g g ");
}

constexpr auto CRITICAL = MAV_SEVERITY_CRITICAL;
constexpr auto INFO = MAV_SEVERITY_INFO;
// The two rows with pcall show that a script can't catch the time limit and carry on. The memory
// row adds 300 nested tables in each short run, so it reaches the heap's limit without coming near
// the time limit. '100%d' must come out unchanged, which it wouldn't if the message were used as a
// format. A delay must be a number: the string '5' isn't converted.
constexpr Fault FAULTS[] = {
    {"return return", CRITICAL, "Lua: Syntax error in ./scripts/x.lua"},
    {"while true do pcall(function() while true do end end) end", CRITICAL, "Lua: ./scripts/x.lua exceeded time limit"},
    {"return pcall(function() while true do end end)", CRITICAL, "Lua: ./scripts/x.lua exceeded time limit"},
    {"local t local function f() for i = 1, 300 do t = {t} end return f, 1 end return f, 1", INFO,
     "Lua: not enough memory"},
    {"error('100%d')", INFO, "Lua: ./scripts/x.lua:1: 100%d"},
    {"error({})", INFO, "Lua: (error object is a table value)"},
    {"return type", CRITICAL, "Lua: ./scripts/x.lua returned bad result count (1)"},
    {"return 1, 2", CRITICAL, "Lua: ./scripts/x.lua did not return a function (0x3)"},
    {"return type, '5'", CRITICAL, "Lua: ./scripts/x.lua did not return a delay (0x4)"},
    {"setmetatable({}, {__gc = function() while true do end end})", INFO, "__gc is not allowed"},
    {"string.rep = nil io.open = nil io = nil error('vandal')", INFO, "vandal"},
};
INSTANTIATE_TEST_SUITE_P(Kinds, FaultyScript, testing::ValuesIn(FAULTS));

TEST_F(Scripts, HaveAtLeastAThousandInstructions)
{
    // The setting of 10 is raised to the least allowed. An empty loop costs about one instruction
    // per round, so 900 rounds fit into 1000 and 1100 do not; at 10 neither script would finish.
    params.set("SCR_VM_I_COUNT", 10);
    add("short.lua", "for i = 1, 900 do end note('short')");
    add("long.lua", "for i = 1, 1100 do end note('long')");
    start();

    EXPECT_EQ(trace(), "short ");
    EXPECT_TRUE(texts.heard("long.lua exceeded time limit"));
}

TEST_F(Scripts, BeyondWhatTheHeapHoldsAreLeftOut)
{
    constexpr size_t COUNT = 30;
    for (size_t i = 0; i < COUNT; i++) {
        // Each script raises the pin of its own number, which lets the test count those that ran.
        add("s" + std::to_string(i) + ".lua", "gpio:write(" + std::to_string(i) + ", 1)");
    }
    start();

    size_t ran = 0;
    for (size_t pin = 0; pin < COUNT; pin++) {
        ran += test::gpio().level(pin);
    }
    EXPECT_GE(ran, 6U);
    EXPECT_LT(ran, COUNT);
    // No script may vanish silently: each one either ran or was reported as not fitting.
    EXPECT_EQ(ran + texts.count("Lua: Insufficent memory loading ./scripts/s"), COUNT);
    EXPECT_FALSE(texts.heard("Scripting has stopped"));
}

TEST_F(Scripts, MayBePrecompiledAndAnUnreadableOneIsReported)
{
    std::string chunk;
    lua_State* const compiler = luaL_newstate();
    // The script is compiled in a plain interpreter, where load exists. The "nil" in the trace
    // proves that the compiled chunk gets the sandbox's environment all the same.
    ASSERT_EQ(luaL_loadstring(compiler, (NOTE + "note(type(load))").c_str()), LUA_OK);
    // Lua hands over the chunk in pieces, and a writer that returns anything but 0 stops the dump.
    const lua_Writer append = [](lua_State*, const void* bytes, size_t size, void* text) {
        static_cast<std::string*>(text)->append(static_cast<const char*>(bytes), size);
        return 0;
    };
    lua_dump(compiler, append, &chunk, true);
    lua_close(compiler);
    folder.write("scripts/compiled.lua", chunk);
    // Writing a file inside makes "folder.lua" a directory: it has a script's name and can't be
    // read as one.
    folder.write("scripts/folder.lua/file", "");
    start();

    EXPECT_EQ(trace(), "nil ");
    EXPECT_TRUE(texts.heard(CRITICAL, "Lua: Unable to load the file: cannot read ./scripts/folder.lua"));
    EXPECT_NE(test::console().take_text().find("Lua: File error: cannot read"), std::string::npos);
}

// Another process may put a pipe where a script or its file is: opened, it would hold the scripts' thread until
// something opened its other end.
TEST_F(Scripts, APipeIsNoFileAndHoldsNoScript)
{
    alarm(60); // an open that waits fails the case, rather than holding it
    ASSERT_EQ(mkfifo(folder.path("pipe").c_str(), 0600), 0);
    // This creates the scripts folder, which mkfifo() wouldn't do by itself.
    folder.write("scripts/.keep", "");
    ASSERT_EQ(mkfifo(folder.path("scripts/a_pipe.lua").c_str(), 0600), 0);
    // Reading, writing and appending are tried separately, since each opens the file in its own
    // mode. The script also shows that the one behind the pipe gets its turn.
    add("b.lua", "note(tostring(io.open('pipe')), tostring(io.open('pipe', 'w')), tostring(io.open('pipe', 'a')))");
    start();

    EXPECT_EQ(trace(), "nilnilnil ");
    EXPECT_TRUE(texts.heard(CRITICAL, "a_pipe.lua")) << testing::PrintToString(texts.all());
}

TEST_F(Scripts, CanBeDisabledByDirectory)
{
    // The setting has one bit for each of the two directories, so 3 turns both off; with 1, as in
    // the next test, ./scripts is still used.
    params.set({{"SCR_DIR_DISABLE", 3}, {"SCR_DEBUG_LVL", 1}});
    add("a.lua", "note('a')");
    start(2500ms);

    EXPECT_EQ(trace(), "");
    EXPECT_TRUE(texts.heard(CRITICAL, "Lua: All directory's disabled see SCR_DIR_DISABLE"));
    // Three in 2500 ms: the text is repeated, but not on each pass of the thread.
    EXPECT_EQ(texts.count("Lua: No scripts to run"), 3U);
}

TEST_F(Scripts, StopForGoodWhenSwitchedOff)
{
    params.set({{"SCR_DIR_DISABLE", 1}, {"SCR_DEBUG_LVL", 2}});
    // Returning f() and not f runs it while the script loads, so there is one mark at the start
    // and one at 100 ms.
    add("a.lua", "local function f() note('a') return f, 100 end return f()");
    start(150ms);
    // The engine stops while the script is waiting for its next turn. Switching it on again brings
    // no third mark and no console.
    params.set("SCR_ENABLE", 0);
    test::run_for(1s);
    params.set("SCR_ENABLE", 1);
    test::run_for(1s);

    EXPECT_EQ(trace(), "a a ");
    EXPECT_EQ(texts.count("Lua: Running ./scripts/a.lua"), 2U);
    EXPECT_EQ(texts.count("Lua: Time: 0 Mem: "), 2U);
    EXPECT_EQ(texts.last(), "Scripting has stopped");
    EXPECT_EQ(command(0), MAV_RESULT_FAILED);
}

struct FailedStart {
    float heap_size;
    bool refuse_thread;
    const char* report;
    bool blocks_arming;
};

class Starting : public Scripts, public testing::WithParamInterface<FailedStart> {};

TEST_P(Starting, SaysWhyItFailed)
{
    // Both conditions must be set before start(), whose init() creates the heap and the thread.
    params.set("SCR_HEAP_SIZE", GetParam().heap_size);
    test::scheduler().refuse_threads = GetParam().refuse_thread;
    start();

    EXPECT_TRUE(texts.heard(CRITICAL, GetParam().report)) << testing::PrintToString(texts.all());
    EXPECT_EQ(scripting.init_failed(), GetParam().blocks_arming);
    EXPECT_EQ(command(0), MAV_RESULT_FAILED);
}

// In the first two rows init() itself fails, which init_failed() reports. In the last two the
// thread runs and Lua fails in it: 100 bytes don't hold a state, 8000 hold one that then runs out
// of memory. The console is refused in all four cases.
constexpr FailedStart FAILED_STARTS[] = {
    {65536, true, "Could not create scripting stack (17408)", true},
    {-1, false, "Unable to allocate scripting memory", true},
    {100, false, "Lua: Couldn't allocate a lua state", false},
    {8000, false, "Lua: Panic: not enough memory", false},
};
INSTANTIATE_TEST_SUITE_P(Kinds, Starting, testing::ValuesIn(FAILED_STARTS));

TEST_F(Scripts, GetTheFirstFiveUnreadMissionCommands)
{
    // The loop ends when mission_receive() returns nothing. The time is a boxed uint32_t, hence
    // toint().
    add("a.lua", R"(return function()
        for time, id, x, y, z in function() return mission_receive() end do note(time:toint(), ':', id, ':', x + y + z) end
    end, 100)");
    start(10ms);
    Mission_Command message{};
    message.content.scripting = {0.5f, 20, 300};
    // All six arrive at 10 ms, while the script sleeps until its first turn at 100 ms. Five are
    // kept and the sixth is dropped, not the oldest. The time printed is that of arrival, 10, and
    // the sum is 0.5 + 20 + 300 = 320.5.
    for (message.p1 = 1; message.p1 <= 6; message.p1++) {
        scripting.handle_mission_command(message);
    }
    test::run_for(1s);

    EXPECT_EQ(trace(), "10:1:320.5 10:2:320.5 10:3:320.5 10:4:320.5 10:5:320.5 ");
}

class Console : public Scripts {
protected:
    // The engine must run before the console can be asked for, and the console needs time to
    // create its files before anything is typed.
    void open()
    {
        start();
        ASSERT_EQ(command(0), MAV_RESULT_ACCEPTED);
        test::run_for(1s);
        ASSERT_EQ(type(""), "> ");
    }

    /// What the console has written since the last call.
    std::string type(const std::string& text)
    {
        // The stream is a temporary, so it is closed and its text written by the end of this
        // statement, before the clock runs on.
        std::ofstream(folder.path("repl/in"), std::ios::app) << text;
        test::run_for(200ms);
        const std::string output = folder.read("repl/out");
        // exchange() returns the old length and stores the new one, so the result is just what was
        // added to the file since the last call.
        return output.substr(std::exchange(seen, output.size()));
    }

    // Has to go back to 0 when a new console begins a new output file, or the start of its output
    // would be skipped.
    size_t seen = 0;
};

TEST_F(Console, AnswersEachLineAndSurvivesEveryError)
{
    // The rows are one session. Text without a line break gets no answer until the rest arrives.
    // The quoted row has 252 letters, two quotes and the #, which makes 255 characters, the
    // longest line accepted. The row after it is longer and ends with " x = 7" from the next one;
    // the whole line is dropped, so x is still 5.
    const struct {
        std::string typed;
        std::string answer; ///< how it begins
    } exchanges[] = {
        {"1 + 1\n", "2\n> "},
        {"x = 5\nx\n", "> 5\n> "},
        {"1, nil, 'a', ", ""},
        {"uint32_t(7)\n", "1\tnil\ta\t7\n> "},
        {"for i = 1, 2 do\n", ">> "},
        {"print(i) end\n", "stdin:2: attempt to call a nil value (global 'print')\nstack traceback:\n"},
        {"x = = 1\n", "stdin:1: unexpected symbol near '='\n> "},
        {"error({})\n", "(error object is a table value)\nstack traceback:\n"},
        {"error(setmetatable({}, {__tostring = function() return 'mine' end}))\n", "mine\n> "},
        {"while true do end\n", "Exceeded CPU time\nstack traceback:\n"},
        {"local t while true do t = {t, t, t, t, t, t, t, t} end\n", "not enough memory\n> "},
        {"#'" + std::string(252, 'a') + "'\n", "252\n> "},
        {"x = 6 --" + std::string(600, '-'), ""},
        {" x = 7\nx\n", "line is longer than 255 characters\n> 5\n> "},
        {"setmetatable({}, {__tostring = error})\n", "error calling 'print' ("},
        {"string = nil\nx\n", "> error calling 'print' (attempt to index a nil value)\n> "},
    };
    open();
    for (const auto& [typed, answer] : exchanges) {
        const std::string output = type(typed);
        // An empty answer has to mean no output at all; compared as a beginning, it would match
        // anything.
        EXPECT_EQ(answer.empty() ? output : output.substr(0, answer.size()), answer) << typed;
    }
    EXPECT_EQ(texts.count("Lua: Panic") + texts.count("REPL"), 0U);
}

TEST_F(Console, PausesScriptsAndRemovesItsFilesWithoutRunningHalfAStatement)
{
    // The first mark is made while the script loads, and the second run is due at 500 ms, when the
    // console already holds it back.
    add("a.lua", "local function f() note('a') return f, 500 end return f()");
    open();
    // The line would raise pin 3, but the open "do" makes it half a statement, which is neither
    // run now nor when the console closes.
    EXPECT_EQ(type("gpio:write(3, 1) do\n"), ">> ");
    EXPECT_EQ(command(0), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(command(2), MAV_RESULT_UNSUPPORTED);
    test::run_for(5s);
    EXPECT_EQ(trace(), "a ");

    // The paused script goes on with a single run; the runs missed during the five seconds are not
    // made up for.
    EXPECT_EQ(command(1), MAV_RESULT_ACCEPTED);
    test::run_for(100ms);
    EXPECT_FALSE(folder.contains("repl"));
    EXPECT_FALSE(test::gpio().level(3));
    EXPECT_EQ(trace(), "a a ");
}

TEST_F(Console, StartsAfreshWhenRestartedBetweenTwoPolls)
{
    open();
    type("x = 5\n");
    // No time passes between the two commands, so the scripting thread never sees the console
    // switched off. It must notice the restart all the same: x is forgotten and the output begins
    // anew.
    command(1);
    EXPECT_EQ(command(0), MAV_RESULT_ACCEPTED);
    seen = 0;
    EXPECT_EQ(type("x\n"), "> nil\n> ");
}

TEST_F(Console, FailsWithoutAManagerOrItsFilesAndLeavesNothingBehind)
{
    EXPECT_EQ(command(0), MAV_RESULT_FAILED);
    EXPECT_FALSE(folder.contains("repl"));

    // Started and stopped before the thread gets a turn, the console must not create its folder
    // afterwards.
    start();
    command(0);
    command(1);
    test::run_for(1s);
    EXPECT_FALSE(folder.contains("repl"));

    // A plain file with the folder's name keeps the console from making its directory.
    folder.write("repl", "a file in the way");
    EXPECT_EQ(command(0), MAV_RESULT_FAILED);
    EXPECT_EQ(texts.last(), "Unable to make new REPL");
}

} // namespace
