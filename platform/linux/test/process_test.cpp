#include "platform/linux/test/wait.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using test::eventually;
using Words = std::vector<std::string>;

/// 1700 microseconds, less the one step that the driver takes off.
constexpr const char* RUNNING = "pulse 1699, enabled 1";
constexpr const char* STOPPED = "pulse 0, enabled 0, programmed 0\n";

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
/// A closed peer and a full file, whose usual action would end the process.
constexpr int IGNORED_ENDING_SIGNALS[] = {SIGPIPE, SIGXFSZ};

/// Whether the kernel ends a process that leaves the signal to its usual action, as a child of this one shows.
bool ends_a_process(int signal)
{
    const pid_t child = fork();
    if (child == 0) {
        const rlimit no_core{};
        setrlimit(RLIMIT_CORE, &no_core);
        std::signal(signal, SIG_DFL);
        sigset_t only{};
        sigemptyset(&only);
        sigaddset(&only, signal);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(signal);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

/// Every signal up to SIGRTMAX that would end a process, that a program may catch (the C library keeps a few for its
/// threads) and that is neither a crash nor ignored.
std::set<int> stopping_signals()
{
    std::set<int> found;
    for (int signal = 1; signal <= SIGRTMAX; signal++) {
        struct sigaction current {};
        if (signal == SIGKILL || signal == SIGSTOP || sigaction(signal, nullptr, &current) != 0 ||
            std::ranges::count(CRASH_SIGNALS, signal) + std::ranges::count(IGNORED_ENDING_SIGNALS, signal) > 0) {
            continue;
        }
        if (ends_a_process(signal)) {
            found.insert(signal);
        }
    }
    return found;
}

/// The signals that the C library keeps for its threads: it refuses to set their actions, though anyone may send them.
std::vector<int> kept_by_the_c_library()
{
    sigset_t open_to_programs;
    sigfillset(&open_to_programs);
    std::vector<int> kept;
    for (int signal = 1; signal <= SIGRTMAX; signal++) {
        if (signal != SIGKILL && signal != SIGSTOP && sigismember(&open_to_programs, signal) != 1) {
            kept.push_back(signal);
        }
    }
    return kept;
}

/// Runs the probe program in a folder of its own.
class Process : public testing::Test {
protected:
    ~Process() override
    {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            wait();
        }
    }

    /// Standard output goes to a file, unless a descriptor is given. Every signal has its usual action at the start,
    /// but those to be ignored, as `nohup` ignores SIGHUP.
    void start(Words words, int output_fd = -1, std::initializer_list<int> ignored = {},
               std::initializer_list<int> blocked = {})
    {
        words.insert(words.begin(), {PROBE_PROGRAM, "-s", folder.path(), "-l", folder.path("logs")});
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const std::string out = folder.write("out", "");
        const std::string err = folder.write("err", "");

        _pid = fork();
        if (_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const rlimit no_core{};
            setrlimit(RLIMIT_CORE, &no_core);
            dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
            dup2(output_fd >= 0 ? output_fd : open(out.c_str(), O_WRONLY), STDOUT_FILENO);
            dup2(open(err.c_str(), O_WRONLY), STDERR_FILENO);
            for (int signal = 1; signal <= SIGRTMAX; signal++) {
                std::signal(signal, std::ranges::count(ignored, signal) > 0 ? SIG_IGN : SIG_DFL);
            }
            sigset_t mask;
            sigemptyset(&mask);
            for (const int signal : blocked) {
                sigaddset(&mask, signal);
            }
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    /// The exit status, or minus the signal that killed it.
    int wait()
    {
        int status = 0;
        waitpid(std::exchange(_pid, 0), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    void send(int signal) const { kill(_pid, signal); }

    /// Whether it has ended, leaving its status for `wait`.
    bool ended() const
    {
        siginfo_t info{};
        return waitid(P_PID, _pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == _pid;
    }

    int stop(int signal)
    {
        send(signal);
        return wait();
    }

    testing::AssertionResult printed(const std::string& text, const char* file = "out") const
    {
        const std::string output = folder.read(file);
        return testing::AssertionResult(output.find(text) != std::string::npos) << output << folder.read("err");
    }

    void expect_outputs_stopped() const
    {
        EXPECT_TRUE(printed(RUNNING));
        EXPECT_TRUE(printed(STOPPED));
    }

    /// What the simulated chip said last, as the process died: only this is safe.
    void expect_chip_left_off() const
    {
        const std::string err = folder.read("err");
        const size_t last = err.rfind("sim: PWM outputs ");
        EXPECT_TRUE(last != std::string::npos && err.compare(last, std::string::npos, "sim: PWM outputs off\n") == 0)
            << err;
    }

    void expect_everything_saved() const
    {
        const std::string file = folder.read("Kelvrin.stg");
        ASSERT_TRUE(file.starts_with('a') || file.starts_with('b'));
        EXPECT_TRUE(file == std::string(16384 - 5, file[0]) + "saved");
    }

    /// The real-time priority of each thread, by name.
    std::map<std::string, int> threads() const
    {
        std::map<std::string, int> found;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(_pid) + "/task")) {
            const pid_t id = std::stoi(task.path().filename());
            std::string name;
            std::ifstream(task.path() / "comm") >> name;
            sched_param parameters{};
            sched_getparam(id, &parameters);
            found[id == _pid ? "main" : name] = parameters.sched_priority;
        }
        return found;
    }

    test::TempFolder folder;

private:
    pid_t _pid = 0;
};

// Standard output may be the console's link: a failure is said on standard error alone, and names what failed.
TEST_F(Process, AnswersItsCommandLine)
{
    const struct {
        Words words;
        int status;
        const char* file;
        const char* text;
    } cases[] = {
        {{"-h"}, 0, "out", "Usage: -A uartAPath -B uartBPath"},
        {{"--help"}, 0, "out", "\t                   -M /usr/lib/morvane/modules\n\tcpu affinity:\n"},
        {{"--help"}, 0, "out", "\t                   --board 4 (a Raspberry Pi 4)"},
        {{"-e", "x"}, 1, "err", "Unknown option 'e'\n"},
        {{"-S"}, 1, "err", "Unknown option 'S'\n"},
        {{"-I", "/dev/ttyS2"}, 1, "err", "Unknown option 'I'\n"},
        {{"-A"}, 1, "err", "Option 'A' needs an argument\n"},
        {{"--log", "x"}, 1, "err", "Unknown option '--log'\n"},
        {{"--uartI"}, 1, "err", "Option '--uartI' needs an argument\n"},
        {{"--help=all"}, 1, "err", "Option '--help' takes no argument\n"},
        {{"-b", "4"}, 1, "err", "Unknown option 'b'\n"},
        {{"-"}, 1, "err", "Unknown option '-'\n"},
        {{"-c", "1,"}, 1, "err", "Could not parse cpu affinity: 1,\n"},
        {{"-c", "1023"}, 1, "err", "Failed to set affinity for main process: Invalid argument\n"},
        {{"-A", "udpin:0.0.0.0:14550:bcast"}, 1, "err", "Can't combine udpin with bcast\n"},
        {{"--board", "7"}, 1, "err", "--board=7 names no Raspberry Pi that this vehicle knows: give 1, 2, 3 or 4\n"},
        {{"--board=3"}, 1, "err", "--board=3 is not this board, which is a Raspberry Pi 4 Model B Rev 1.4\n"},
        {{"-A", "nothing", "reboot"}, 1, "err", "Argument is not valid. Fallback to console.\n"},
        // A name is never looked up, and an address must be four numbers of 0 to 255.
        {{"-A", "udp:localhost:14550", "reboot"}, 1, "err", "Argument is not valid. Fallback to console.\n"},
        {{"-A", "udpin:localhost:14550", "reboot"}, 1, "err", "Argument is not valid. Fallback to console.\n"},
        {{"-A", "tcp:localhost:5760", "reboot"}, 1, "err", "Argument is not valid. Fallback to console.\n"},
        {{"-A", "udp:999.1.1.1:14550", "reboot"}, 1, "err", "Argument is not valid. Fallback to console.\n"},
        {{"-A", "udp:127.0.01:14550", "reboot"}, 1, "err", "Argument is not valid. Fallback to console.\n"},
        {{"--uartA=udpin:127.1:14550", "reboot"}, 1, "err", "Argument is not valid. Fallback to console.\n"},
        // Port 0 would be one that nobody can find, or none at all.
        {{"-A", "udpin:127.0.0.1:0", "reboot"}, 1, "err", "Argument is not valid. Fallback to console.\n"},
        {{"-A", "tcp:127.0.0.1:0", "reboot"}, 1, "err", "Argument is not valid. Fallback to console.\n"},
        {{"-A", "udp:127.0.0.1:0", "reboot"}, 1, "err", "Argument is not valid. Fallback to console.\n"},
    };
    for (const auto& [words, status, file, text] : cases) {
        std::string line;
        for (const std::string& word : words) {
            line += word + " ";
        }
        SCOPED_TRACE(line);
        start(words);
        EXPECT_EQ(wait(), status);
        EXPECT_TRUE(printed(text, file));
        if (status != 0) {
            EXPECT_FALSE(printed(text, "out")) << "the console's link carries no failure";
        }
    }
}

/// A loopback socket that holds its port, as another program would.
class HeldPort {
public:
    explicit HeldPort(int type) : _fd(socket(AF_INET, type, 0))
    {
        const sockaddr_in any_port{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        EXPECT_EQ(bind(_fd, reinterpret_cast<const sockaddr*>(&any_port), sizeof(any_port)), 0);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(_fd, 1), 0);
        }
    }
    ~HeldPort() { close(_fd); }

    std::string port() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size);
        return std::to_string(ntohs(address.sin_port));
    }

private:
    const int _fd;
};

size_t count_of(const std::string& text, const std::string& line)
{
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        count++;
    }
    return count;
}

TEST_F(Process, SaysWhichPortItCannotOpenAndRunsOn)
{
    const HeldPort udp(SOCK_DGRAM);
    const HeldPort tcp(SOCK_STREAM);
    // Without its flag a broadcast address is refused by the kernel, and nothing is sent.
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {"udpin:127.0.0.1:" + udp.port(),
         "bind failed on 127.0.0.1 port " + udp.port() + " - Address already in use\n"},
        {"tcp:127.0.0.1:" + tcp.port(), "bind failed on 127.0.0.1 port " + tcp.port() + " - Address already in use\n"},
        {"udp:255.255.255.255:" + udp.port(),
         "connect failed on 255.255.255.255 port " + udp.port() + " - Permission denied\n"},
    };
    for (const auto& [path, line] : cases) {
        SCOPED_TRACE(path);
        const auto started = std::chrono::steady_clock::now();
        start({"-A", path, "run"});
        EXPECT_TRUE(eventually([&] { return printed(line, "err") && printed("ready\n"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(ended());

        // The serial thread tries again at every pass, but says so only once in a while: at most once in each five
        // seconds up to the moment that its words are read.
        const std::string said = folder.read("err");
        const auto elapsed_s =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        EXPECT_LE(count_of(said, line), size_t(elapsed_s.count() / 5 + 1)) << said;
        EXPECT_EQ(stop(SIGTERM), 0);
    }
}

TEST_F(Process, RunsItsThreadsAndTheBoardUntilASignal)
{
    start({});
    ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
    EXPECT_TRUE(printed("Raspberry Pi 4 Model B"));
    EXPECT_TRUE(printed("imu 12, leak 1, battery pin 1.5 V"));

    const std::map<std::string, int> found = threads();
    const bool real_time = geteuid() == 0 && found.at("main") != 0;
    const std::map<std::string, int> expected{{"main", 12},    {"qx-timer", 15}, {"qx-uart", 14},
                                              {"qx-rcin", 13}, {"qx-io", 10},    {"qx-i2c-1", 12}};
    for (const auto& [name, priority] : expected) {
        ASSERT_TRUE(found.contains(name)) << name;
        EXPECT_EQ(found.at(name), real_time ? priority : found.at("main")) << name;
    }

    EXPECT_TRUE(printed("qx-timer every 1000 us\nqx-uart every 10000 us\nqx-rcin "
                        "every 10000 us\nqx-io every 20000 us\n"));

    // How fast the threads run depends on the machine's load, and tools/bench measures it. What holds under any load
    // is that each runs, and no faster than its period allows: the schedule is absolute, and a pass lost to a late
    // wake-up is never made up (linux_platform_test's PeriodicThread case shows it). The probe's window lasts until
    // each has run in it, so a thread that never runs leaves no report. A window holds a pass for each period that
    // begins in it and the one before, and one more: a pass that a stall across its start has delayed.
    const std::string output = folder.read("out");
    const size_t report = output.find("\ntimer ");
    ASSERT_NE(report, std::string::npos) << output;
    unsigned timer_passes = 0;
    unsigned io_passes = 0;
    unsigned long long window_us = 0;
    ASSERT_EQ(sscanf(&output.at(report), "\ntimer %u passes, io %u passes, in %llu us", &timer_passes, &io_passes,
                     &window_us),
              3);
    EXPECT_LE(timer_passes, window_us / 1000 + 3);
    EXPECT_LE(io_passes, window_us / 20000 + 3);

    EXPECT_EQ(stop(SIGTERM), 0);
    expect_outputs_stopped();
    expect_everything_saved();
}

TEST_F(Process, SavesEverythingBeforeAReboot)
{
    start({"reboot"});
    EXPECT_EQ(wait(), 1);
    expect_outputs_stopped();
    expect_everything_saved();
}

// The probe changes its whole image every few milliseconds, so a file put together from more than one would show.
TEST_F(Process, LeavesOneWholeImageWhenKilled)
{
    std::minstd_rand random(std::random_device{}());
    for (int kill = 0; kill < 6; kill++) {
        start({"run"});
        ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
        EXPECT_EQ(stop(SIGKILL), -SIGKILL);

        const std::string file = folder.read("Kelvrin.stg");
        ASSERT_EQ(file.size(), 16384U);
        EXPECT_EQ(file.find_first_not_of(file[0]), std::string::npos) << "after kill " << kill;
    }
    start({"run"});
    ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
    EXPECT_EQ(stop(SIGTERM), 0);
    expect_everything_saved();
    EXPECT_FALSE(folder.contains("Kelvrin.stg.new"));
}

// Another vehicle's logs stay as they are: the second one ends before it has read its numbering or cleaned up.
TEST_F(Process, RefusesALogFolderThatAnotherVehicleHolds)
{
    folder.write("logs/LASTLOG.TXT", "3\r\n");
    folder.write("logs/00000003.BIN", "log 3");
    const int other_vehicle = open(folder.path("logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(other_vehicle, LOCK_EX | LOCK_NB), 0);

    start({"run"});
    ASSERT_TRUE(eventually([&] { return ended(); }));
    EXPECT_EQ(wait(), 1);
    EXPECT_TRUE(printed("Log folder " + folder.path("logs") + " is in use by another vehicle\n", "err"));
    EXPECT_FALSE(printed("in use", "out"));
    EXPECT_FALSE(printed("ready"));
    EXPECT_EQ(folder.read("logs/LASTLOG.TXT"), "3\r\n");
    EXPECT_EQ(folder.read("logs/00000003.BIN"), "log 3");

    close(other_vehicle);
    start({"run"});
    ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
    EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(Process, StopsTheThrustersInAPanic)
{
    start({"panic"});
    EXPECT_EQ(wait(), 1);
    EXPECT_TRUE(printed("pressure ff\n", "err"));
    EXPECT_FALSE(printed("pressure", "out"));
    expect_outputs_stopped();
}

// Every container of the vehicle's would write through a null that the allocator gave it: it never gives one. Such a
// call ends the program in order, as a panic does, and one that can do without is given nothing.
TEST_F(Process, StopsTheThrustersWhenMemoryRunsOut)
{
    start({"memory"});
    EXPECT_EQ(wait(), 1);
    EXPECT_TRUE(printed("nothrow gives null\n"));
    EXPECT_FALSE(printed("resized"));
    EXPECT_TRUE(printed("Out of memory\n", "err"));
    EXPECT_FALSE(printed("Out of memory", "out"));
    expect_outputs_stopped();
}

// On a thread that holds the board, or a bus, the outputs still stop, without waiting on what that thread holds, and
// the program ends.
TEST_F(Process, StopsTheThrustersWhenMemoryRunsOutWhileTheBoardIsHeld)
{
    start({"memory on the board"});
    ASSERT_TRUE(eventually([&] { return ended(); }));
    EXPECT_EQ(wait(), 1);
    EXPECT_TRUE(printed("Out of memory\n", "err"));
    expect_outputs_stopped();
}

/// Sets a variable of the environment for as long as it lives.
class Setting {
public:
    Setting(const char* name, const std::string& value) : _name(name) { setenv(name, value.c_str(), 1); }
    ~Setting() { unsetenv(_name); }

private:
    const char* const _name;
};

// A board that is not known may keep other memory, or another device, where a Raspberry Pi has its pins. It is driven
// only once the user names it.
TEST_F(Process, DrivesNoBoardThatItCannotIdentifyUntilItIsNamed)
{
    const struct {
        const char* model;
        const char* said;
    } cases[] = {
        {"", "Could not detect RPi version: no board model can be read. Name the board with --board\n"},
        {"Orange Pi 5 Plus",
         "Could not detect RPi version: Orange Pi 5 Plus is no Raspberry Pi that this vehicle knows"},
    };
    for (const auto& [model, said] : cases) {
        SCOPED_TRACE(model);
        const Setting board_model("KELVRIN_SIM_MODEL", model);
        start({"run"});
        ASSERT_TRUE(eventually([&] { return ended(); }));
        EXPECT_EQ(wait(), 1);
        EXPECT_TRUE(printed(said, "err"));
        EXPECT_FALSE(printed("ready"));
        EXPECT_FALSE(printed(RUNNING));
        EXPECT_TRUE(printed(STOPPED)) << "the chip was never given a pulse";
        EXPECT_FALSE(printed("sim: PWM outputs", "err"));
        EXPECT_FALSE(folder.contains("Kelvrin.stg"));

        start({"--board", "4", "run"});
        ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
        EXPECT_TRUE(printed("Board named 4 on the command line. (intern: 4)\n"));
        EXPECT_EQ(stop(SIGTERM), 0);
        expect_outputs_stopped();
        std::filesystem::remove(folder.path("Kelvrin.stg"));
    }
}

/// Another vehicle, on the same simulated board as the fixture's, with folders of its own. It holds the board's devices
/// once it is ready.
class OtherVehicle {
public:
    explicit OtherVehicle(const test::TempFolder& folder)
    {
        const std::string storage = folder.path("other");
        const std::string logs = folder.path("other/logs");
        _pid = fork();
        if (_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDERR_FILENO);
            dup2(open(folder.path("other.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
            execl(PROBE_PROGRAM, PROBE_PROGRAM, "-s", storage.c_str(), "-l", logs.c_str(), "run", nullptr);
            _exit(127);
        }
        EXPECT_TRUE(eventually([&] { return folder.read("other.out").find("ready\n.") != std::string::npos; }));
    }
    ~OtherVehicle() { stop(); }

    int stop()
    {
        int status = 0;
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(std::exchange(_pid, 0), &status, 0);
        }
        return status;
    }

private:
    pid_t _pid = 0;
};

// Two vehicles on one board would both write the thrusters' pulses. The second ends before it drives or stores
// anything, whatever state folder it has; the board is free again once the first has gone.
TEST_F(Process, RefusesABoardThatAnotherVehicleDrives)
{
    const Setting board("KELVRIN_SIM_BOARD", folder.path("board"));
    std::filesystem::create_directories(folder.path("board"));
    std::filesystem::create_directories(folder.path("other"));
    OtherVehicle other(folder);

    start({"run"});
    ASSERT_TRUE(eventually([&] { return ended(); }));
    EXPECT_EQ(wait(), 1);
    EXPECT_TRUE(printed("Device /dev/i2c-4 is in use by another vehicle\n", "err"));
    EXPECT_FALSE(printed("in use", "out"));
    EXPECT_FALSE(printed(RUNNING));
    EXPECT_FALSE(printed("sim: PWM outputs", "err"));
    EXPECT_FALSE(folder.contains("Kelvrin.stg"));
    EXPECT_TRUE(folder.read("other.out").find("\n...") != std::string::npos);

    // Each device that the start opens first is enough to refuse it.
    other.stop();
    for (const char* const device : {"i2c-4", "mem"}) {
        SCOPED_TRACE(device);
        const int held = open(folder.path(std::string("board/") + device).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        start({"run"});
        ASSERT_TRUE(eventually([&] { return ended(); }));
        EXPECT_EQ(wait(), 1);
        EXPECT_TRUE(printed("Device /dev/" + std::string(device) + " is in use by another vehicle\n", "err"));
        EXPECT_FALSE(printed(RUNNING));
        close(held);
    }

    start({"run"});
    ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
    EXPECT_EQ(stop(SIGTERM), 0);
    expect_outputs_stopped();
}

// A service manager's stop, Ctrl-C and a closed terminal are wanted stops, with status 0. Any other signal then ends
// the process as it would have without a handler, so that a service manager restarts it; the chip's last word and the
// file are all that outlast it.
TEST_F(Process, StopsAndSavesOnEverySignalThatAsksItToEnd)
{
    const std::set<int> signals = stopping_signals();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 15, SIGRTMAX}) {
        ASSERT_TRUE(signals.contains(signal)) << strsignal(signal);
    }
    for (const int signal : signals) {
        SCOPED_TRACE(strsignal(signal));
        start({"run"});
        ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
        if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) {
            EXPECT_EQ(stop(signal), 0);
            expect_outputs_stopped();
        } else {
            EXPECT_EQ(stop(signal), -signal);
            EXPECT_TRUE(printed(RUNNING));
            expect_chip_left_off();
        }
        expect_everything_saved();
    }
}

// Such a signal either stops the vehicle and then ends it as it would have, or meets the C library's own handler,
// which ignores a sender outside the process. Neither leaves the thrusters driven.
TEST_F(Process, StopsAndSavesOrGoesOnWhenSentASignalThatTheCLibraryKeeps)
{
    const std::vector<int> signals = kept_by_the_c_library();
    ASSERT_FALSE(signals.empty());
    for (const int signal : signals) {
        SCOPED_TRACE(signal);
        start({"run"});
        ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
        send(signal);
        const size_t passes = folder.read("out").size();
        ASSERT_TRUE(eventually([&] { return ended() || folder.read("out").size() > passes + 20; }));
        if (ended()) {
            EXPECT_EQ(wait(), -signal);
            expect_chip_left_off();
        } else {
            EXPECT_EQ(stop(SIGTERM), 0);
            expect_outputs_stopped();
        }
        expect_everything_saved();
    }
}

// As under nohup, whose session may hang up in the middle of a dive. A crash signal so ignored still stops the
// outputs on a real fault, which ends the process whatever its action. (SIGABRT stands for the crash signals sent from
// outside, since the address sanitizer claims SIGSEGV, SIGBUS and SIGFPE before the program starts.)
TEST_F(Process, LeavesIgnoredWhatItWasStartedWithIgnored)
{
    const std::initializer_list<int> ignored = {SIGHUP, SIGINT, SIGQUIT, SIGUSR2, SIGRTMIN + 3, SIGABRT};
    start({"run"}, -1, ignored);
    ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
    for (const int signal : ignored) {
        send(signal);
    }
    const size_t passes = folder.read("out").size();
    ASSERT_TRUE(eventually([&] { return ended() || folder.read("out").size() > passes + 20; }));
    ASSERT_FALSE(ended()) << wait();

    EXPECT_EQ(stop(SIGUSR1), -SIGUSR1);
    EXPECT_TRUE(printed(RUNNING));
    expect_chip_left_off();
    expect_everything_saved();

    start({"crash"}, -1, {SIGSEGV});
    EXPECT_EQ(wait(), -SIGSEGV);
    EXPECT_TRUE(printed(RUNNING));
    expect_chip_left_off();
}

// A service manager has SIGKILL after SIGTERM, and SIGKILL would leave the chip driving: however the process was
// started, SIGTERM stops it in order.
TEST_F(Process, StopsAndSavesOnSigtermThoughStartedWithItIgnored)
{
    start({"run"}, -1, {SIGTERM, SIGINT, SIGHUP, SIGQUIT});
    ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
    send(SIGTERM);
    const bool heard = eventually([&] { return ended(); });
    if (!heard) {
        send(SIGKILL);
    }
    EXPECT_EQ(wait(), heard ? 0 : -SIGKILL);
    expect_outputs_stopped();
    expect_everything_saved();
}

// A parent that forgets its own mask passes it on: the service manager's SIGTERM, a stray signal and a crash still stop
// the outputs, with the status of each.
TEST_F(Process, HearsTheSignalsThatItWasStartedWithBlocked)
{
    const std::initializer_list<int> blocked = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGRTMIN + 3, SIGABRT};
    for (const auto& [signal, status] : {std::pair{SIGTERM, 0}, {SIGUSR1, -SIGUSR1}, {SIGABRT, -SIGABRT}}) {
        SCOPED_TRACE(strsignal(signal));
        start({"run"}, -1, {}, blocked);
        ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
        send(signal);
        const bool heard = eventually([&] { return ended(); });
        if (!heard) {
            send(SIGKILL);
        }
        EXPECT_EQ(wait(), heard ? status : -SIGKILL);
        expect_chip_left_off();
    }
}

TEST_F(Process, GoesOnThroughABrokenPipeAFullFileOrATerminalsStop)
{
    start({"run"});
    ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
    // Nor does a signal whose usual action leaves a process alive end it.
    for (const int signal : {SIGPIPE, SIGXFSZ, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD, SIGCONT, SIGURG, SIGWINCH}) {
        send(signal);
    }
    const size_t passes = folder.read("out").size();
    ASSERT_TRUE(eventually([&] { return folder.read("out").size() > passes + 10; }));
    EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(Process, StopsTheThrustersWhenItCrashes)
{
    for (const int signal : CRASH_SIGNALS) {
        SCOPED_TRACE(strsignal(signal));
        start({"run"});
        ASSERT_TRUE(eventually([&] { return bool(printed("ready\n.")); }));
        EXPECT_TRUE(printed(RUNNING));
        EXPECT_EQ(stop(signal), -signal);
        expect_chip_left_off();
    }

    // A real fault, and one that leaves its thread no stack to handle it on.
    for (const char* ending : {"crash", "overflow"}) {
        SCOPED_TRACE(ending);
        start({ending});
        EXPECT_EQ(wait(), -SIGSEGV);
        EXPECT_TRUE(printed(RUNNING));
        expect_chip_left_off();
    }
}

TEST_F(Process, OutlivesTheReaderOfItsConsole)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    start({"run"}, ends[1]);
    close(ends[1]);

    ASSERT_TRUE(eventually([&] { return folder.read("Kelvrin.stg").starts_with('b'); }));
    EXPECT_EQ(stop(SIGINT), 0);
}

} // namespace
