// The main of every test program.
//
// The vehicle's singletons and the virtual platform last for the process, so a case expects a process of its own, as
// CTest gives it. When one case is to run once, it runs here as GoogleTest runs it. When more are selected, or one is
// repeated, each run of a case is a fresh run of this program with that case alone, and this process prints what
// GoogleTest would print for them all: a case that crashes or hangs then fails alone, and every other case still runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// What CTest allows each case, unless CASE_LIMIT_VARIABLE gives another number of seconds.
constexpr auto CASE_TIME_LIMIT = std::chrono::seconds(240);
constexpr const char* CASE_LIMIT_VARIABLE = "KELVRIN_TEST_CASE_LIMIT_S";

/// How long a case has to end once the program is asked to stop, before it is killed.
constexpr auto STOP_GRACE = std::chrono::seconds(5);

/// Set for a run of one case that this program started: the descriptor on which the run reports its outcome.
constexpr const char* CASE_VARIABLE = "KELVRIN_TEST_CASE";

/// The signals that stop a whole run; each is passed on to the case that is running.
constexpr std::array STOP_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

enum class Outcome : char { passed = 'P', skipped = 'S', failed = 'F' };

/// Prints only the lines of the case itself, since the program that started the run prints the rest.
class CaseLines : public testing::EmptyTestEventListener {
public:
    explicit CaseLines(testing::TestEventListener* printer) : _printer(printer) {}

    void OnTestStart(const testing::TestInfo& info) override { _printer->OnTestStart(info); }
    void OnTestPartResult(const testing::TestPartResult& result) override { _printer->OnTestPartResult(result); }
    void OnTestEnd(const testing::TestInfo& info) override { _printer->OnTestEnd(info); }

private:
    std::unique_ptr<testing::TestEventListener> _printer;
};

/// The descriptor named by CASE_VARIABLE, or -1 when this is no run of one case. The variable is removed, so that the
/// programs that the case starts, a death test's fresh run among them, are ordinary runs.
int take_report_descriptor()
{
    const char* const value = getenv(CASE_VARIABLE);
    if (value == nullptr) {
        return -1;
    }
    int fd = -1;
    const char* const end = value + strlen(value);
    const auto [stop, error] = std::from_chars(value, end, fd);
    unsetenv(CASE_VARIABLE);
    struct stat status {};
    if (error != std::errc() || stop != end || fd < 0 || fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int run_one_case(int report_fd)
{
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    listeners.Append(new CaseLines(listeners.Release(listeners.default_result_printer())));

    const int status = RUN_ALL_TESTS();

    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    // A run that selected no case, because the name did not reach it whole, has not passed it.
    Outcome outcome = Outcome::failed;
    if (status == 0 && unit.skipped_test_count() == 1) {
        outcome = Outcome::skipped;
    } else if (status == 0 && unit.successful_test_count() == 1) {
        outcome = Outcome::passed;
    }
    const char byte = char(outcome);
    (void)!write(report_fd, &byte, 1);
    close(report_fd);
    return status;
}

struct Case {
    int suite = 0;
    int test = 0;
};

struct Selection {
    std::vector<Case> cases;
    int disabled = 0; ///< disabled cases that the filter names
};

/// GoogleTest's own choice of cases (filter, disabled cases, shards), made in a fork so that this process has not yet
/// run its tests when it runs them itself. Until its cases run, a test program has one thread, so the fork is sound.
bool select_cases(Selection& selection)
{
    int channel[2];
    if (pipe(channel) != 0) {
        return false;
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        close(channel[0]);
        close(channel[1]);
        return false;
    }
    if (pid == 0) {
        close(channel[0]);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        GTEST_FLAG_SET(list_tests, true);
        GTEST_FLAG_SET(output, "");
        [[maybe_unused]] const int listed = RUN_ALL_TESTS();
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        std::vector<Case> chosen;
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                if (suite.GetTestInfo(j)->should_run()) {
                    chosen.push_back({i, j});
                }
            }
        }
        const int disabled = unit.reportable_disabled_test_count();
        bool written = write(channel[1], &disabled, sizeof disabled) == sizeof disabled;
        for (const Case& c : chosen) {
            written = written && write(channel[1], &c, sizeof c) == sizeof c;
        }
        _exit(written ? 0 : 1);
    }
    close(channel[1]);
    std::vector<char> bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(channel[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() < sizeof(int) ||
        (bytes.size() - sizeof(int)) % sizeof(Case) != 0) {
        return false;
    }
    memcpy(&selection.disabled, bytes.data(), sizeof(int));
    selection.cases.resize((bytes.size() - sizeof(int)) / sizeof(Case));
    memcpy(selection.cases.data(), bytes.data() + sizeof(int), selection.cases.size() * sizeof(Case));
    return true;
}

enum class Colour { green = 2, red = 1, yellow = 3 };

bool use_colour()
{
    const std::string flag = GTEST_FLAG_GET(color);
    if (strcasecmp(flag.c_str(), "auto") == 0) {
        const char* const term = getenv("TERM");
        static constexpr std::array colour_terms{
            "xterm",         "xterm-color",  "xterm-256color",        "screen", "screen-256color", "tmux",
            "tmux-256color", "rxvt-unicode", "rxvt-unicode-256color", "linux",  "cygwin"};
        return isatty(STDOUT_FILENO) != 0 && term != nullptr &&
               std::any_of(colour_terms.begin(), colour_terms.end(),
                           [term](const char* name) { return strcmp(name, term) == 0; });
    }
    return strcasecmp(flag.c_str(), "yes") == 0 || strcasecmp(flag.c_str(), "true") == 0 ||
           strcasecmp(flag.c_str(), "t") == 0 || flag == "1";
}

__attribute__((format(printf, 2, 3))) void print_coloured(Colour colour, const char* format, ...)
{
    static const bool coloured = use_colour();
    if (coloured) {
        printf("\033[0;3%dm", int(colour));
    }
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    if (coloured) {
        printf("\033[m");
    }
}

std::string count_of(int count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string full_name(const testing::TestInfo& info)
{
    return std::string(info.test_suite_name()) + "." + info.name();
}

std::string comment_of(const testing::TestInfo& info)
{
    std::string comment;
    if (info.type_param() != nullptr || info.value_param() != nullptr) {
        comment = ", where ";
        if (info.type_param() != nullptr) {
            comment += std::string("TypeParam = ") + info.type_param();
            if (info.value_param() != nullptr) {
                comment += " and ";
            }
        }
        if (info.value_param() != nullptr) {
            comment += std::string("GetParam() = ") + info.value_param();
        }
    }
    return comment;
}

/// The stop signal that arrived, or 0.
int stop_signal = 0;

struct Result {
    const testing::TestInfo* info = nullptr;
    Outcome outcome = Outcome::failed;
    std::string why; ///< for a run that ended before its case did
    long long elapsed_ms = 0;
    std::string report; ///< the run's part of the --gtest_output report
};

std::chrono::seconds case_time_limit()
{
    const char* const text = getenv(CASE_LIMIT_VARIABLE);
    char* end = nullptr;
    const long seconds = text != nullptr ? strtol(text, &end, 10) : 0;
    return text != nullptr && end != text && *end == '\0' && seconds > 0 ? std::chrono::seconds(seconds)
                                                                         : CASE_TIME_LIMIT;
}

/// The --gtest_output report of a whole run, put together from those of the runs of its cases. Each case is a test
/// suite of its own in it, under its suite's name, as each run reports it.
class Report {
public:
    /// False when no report is asked for.
    bool open(const char* program)
    {
        const std::string flag = GTEST_FLAG_GET(output);
        if (flag.empty()) {
            return false;
        }
        const size_t colon = flag.find(':');
        _format = flag.substr(0, colon);
        _path = colon == std::string::npos ? "test_detail." + _format : flag.substr(colon + 1);
        if (!_path.empty() && _path.back() == '/') {
            const char* const slash = strrchr(program, '/');
            _path += std::string(slash != nullptr ? slash + 1 : program) + "." + _format;
        }
        std::string folder = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/cases.XXXXXX";
        if (mkdtemp(folder.data()) == nullptr) {
            fprintf(stderr, "No folder for the cases' reports: %s\n", strerror(errno));
            return false;
        }
        _case_file = folder + "/case." + _format;
        return true;
    }

    ~Report()
    {
        if (!_case_file.empty()) {
            unlink(_case_file.c_str());
            rmdir(_case_file.substr(0, _case_file.rfind('/')).c_str());
        }
    }

    /// The --gtest_output argument of a run of one case.
    std::string argument() const { return "--gtest_output=" + (_case_file.empty() ? "" : _format + ":" + _case_file); }

    /// Takes the report of the run that has just ended, or one that says why it ended before its case did.
    std::string take(const Result& result) const
    {
        if (_case_file.empty()) {
            return {};
        }
        std::string text;
        if (FILE* const file = fopen(_case_file.c_str(), "r")) {
            char buffer[4096];
            size_t count = 0;
            while ((count = fread(buffer, 1, sizeof buffer, file)) > 0) {
                text.append(buffer, count);
            }
            fclose(file);
            unlink(_case_file.c_str());
        }
        const bool json = _format == "json";
        const size_t open = json ? text.find("\"testsuites\": [\n") : text.find('>', text.find("<testsuites"));
        const size_t close = json ? text.rfind(']') : text.rfind("</testsuites>");
        if (result.why.empty() && open != std::string::npos && close != std::string::npos && open < close) {
            const size_t start = json ? open + strlen("\"testsuites\": [\n") : open + 2;
            return text.substr(start, close - start);
        }
        const std::string suite = escaped(result.info->test_suite_name());
        const std::string name = escaped(result.info->name());
        const std::string why = escaped(result.why);
        const std::string seconds = std::to_string(double(result.elapsed_ms) * 1e-3);
        if (json) {
            return "    {\n      \"name\": \"" + suite +
                   "\",\n      \"tests\": 1,\n      \"failures\": 1,\n"
                   "      \"disabled\": 0,\n      \"errors\": 0,\n      \"time\": \"" +
                   seconds +
                   "s\",\n"
                   "      \"testsuite\": [\n        {\n          \"name\": \"" +
                   name +
                   "\",\n"
                   "          \"status\": \"RUN\",\n          \"result\": \"COMPLETED\",\n"
                   "          \"time\": \"" +
                   seconds + "s\",\n          \"classname\": \"" + suite +
                   "\",\n"
                   "          \"failures\": [\n            {\n              \"failure\": \"" +
                   why +
                   "\",\n"
                   "              \"type\": \"\"\n            }\n          ]\n        }\n      ]\n    }\n";
        }
        return "  <testsuite name=\"" + suite +
               "\" tests=\"1\" failures=\"1\" disabled=\"0\" skipped=\"0\" errors=\"0\" "
               "time=\"" +
               seconds + "\">\n    <testcase name=\"" + name +
               "\" status=\"run\" result=\"completed\" "
               "time=\"" +
               seconds + "\" classname=\"" + suite + "\">\n      <failure message=\"" + why +
               "\" type=\"\"></failure>\n    </testcase>\n  </testsuite>\n";
    }

    /// Writes the whole report, as GoogleTest does at the end of each repetition.
    void write(const std::vector<Result>& results, int disabled, long long elapsed_ms) const
    {
        if (_case_file.empty()) {
            return;
        }
        FILE* const file = fopen(_path.c_str(), "w");
        if (file == nullptr) {
            fprintf(stderr, "Unable to open file \"%s\": %s\n", _path.c_str(), strerror(errno));
            return;
        }
        const long failures = std::count_if(results.begin(), results.end(),
                                            [](const Result& result) { return result.outcome == Outcome::failed; });
        const double seconds = double(elapsed_ms) * 1e-3;
        if (_format == "json") {
            fprintf(file,
                    "{\n  \"tests\": %zu,\n  \"failures\": %ld,\n  \"disabled\": %d,\n  \"errors\": 0,\n"
                    "  \"time\": \"%gs\",\n  \"name\": \"AllTests\",\n  \"testsuites\": [\n",
                    results.size(), failures, disabled, seconds);
        } else {
            fprintf(file,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"%zu\" failures=\"%ld\" "
                    "disabled=\"%d\" errors=\"0\" time=\"%g\" name=\"AllTests\">\n",
                    results.size(), failures, disabled, seconds);
        }
        const char* separator = "";
        for (const Result& result : results) {
            std::string part = result.report;
            if (_format == "json") {
                while (!part.empty() && (part.back() == '\n' || part.back() == ' ')) {
                    part.pop_back();
                }
            }
            if (!part.empty()) {
                fprintf(file, "%s%s", separator, part.c_str());
                separator = _format == "json" ? ",\n" : "";
            }
        }
        fputs(_format == "json" ? "\n  ]\n}\n" : "</testsuites>\n", file);
        fclose(file);
    }

private:
    /// Safe inside a string of the report's format.
    std::string escaped(const std::string& text) const
    {
        const bool json = _format == "json";
        std::string safe;
        for (const char c : text) {
            if (static_cast<unsigned char>(c) < 0x20) {
                safe += ' ';
            } else if (json && (c == '"' || c == '\\')) {
                safe += std::string("\\") + c;
            } else if (!json && c == '"') {
                safe += "&quot;";
            } else if (!json && c == '&') {
                safe += "&amp;";
            } else if (!json && c == '<') {
                safe += "&lt;";
            } else if (!json && c == '>') {
                safe += "&gt;";
            } else {
                safe += c;
            }
        }
        return safe;
    }

    std::string _format;
    std::string _path;
    std::string _case_file;
};

class Runner {
public:
    Runner(const char* program, std::vector<std::string> arguments, const Report& report)
        : _program(program), _arguments(std::move(arguments)), _report(report), _time_limit(case_time_limit())
    {
        sigemptyset(&_watched);
        sigaddset(&_watched, SIGCHLD);
        for (const int signal_number : STOP_SIGNALS) {
            // One that this program was started to ignore, as a background job ignores Ctrl-C, is ignored still.
            struct sigaction action {};
            if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
                sigaddset(&_watched, signal_number);
            }
        }
        // Signals are taken by sigtimedwait, in turn, so that none is lost between a check and a wait.
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_BLOCK, &_watched, &_original_mask);
    }

    /// Runs `info` alone in a fresh run of this program, and prints why if the run ended before its case did.
    Result run(const testing::TestInfo& info, int random_seed)
    {
        Result result{.info = &info};
        const Clock::time_point start = Clock::now();
        result.outcome = run(info, random_seed, start, result.why);
        result.elapsed_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        _elapsed_ms += result.elapsed_ms;
        if (!result.why.empty()) {
            print_coloured(Colour::red, "[  FAILED  ] ");
            printf("%s%s (%s)\n", full_name(info).c_str(), comment_of(info).c_str(), result.why.c_str());
            fflush(stdout);
        }
        result.report = _report.take(result);
        return result;
    }

    long long elapsed_ms() const { return _elapsed_ms; }
    void restart_clock() { _elapsed_ms = 0; }

private:
    struct Ending {
        int status = 0;
        bool timed_out = false;
    };

    Outcome run(const testing::TestInfo& info, int random_seed, Clock::time_point start, std::string& why)
    {
        std::vector<std::string> arguments = _arguments;
        arguments.push_back("--gtest_filter=" + full_name(info));
        arguments.push_back("--gtest_repeat=1");
        arguments.push_back("--gtest_shuffle=0");
        arguments.push_back("--gtest_random_seed=" + std::to_string(random_seed));
        arguments.push_back(_report.argument());

        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            return ended(why, "could not be started: %s", strerror(errno));
        }
        // A process that the case started outside its group may still hold the other end.
        fcntl(report[0], F_SETFL, O_NONBLOCK);
        // The descriptor keeps its number in the run, which takes the close-on-exec flag off it.
        const std::string variable = std::string(CASE_VARIABLE) + "=" + std::to_string(report[1]);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment_texts{variable};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            // This program has already chosen the shard's cases, and the run is of one case.
            if (!starts_with(*entry, (std::string(CASE_VARIABLE) + "=").c_str()) &&
                !starts_with(*entry, "GTEST_TOTAL_SHARDS=") && !starts_with(*entry, "GTEST_SHARD_INDEX=")) {
                environment_texts.emplace_back(*entry);
            }
        }
        std::vector<char*> envp;
        for (std::string& entry : environment_texts) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const int no_input = open("/dev/null", O_RDONLY | O_CLOEXEC);

        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid < 0) {
            close(report[0]);
            close(report[1]);
            close(no_input);
            return ended(why, "could not be started: %s", strerror(errno));
        }
        if (pid == 0) {
            // A group of its own, so that whatever the case starts ends with it. The input is empty, as under CTest.
            setpgid(0, 0);
            dup2(no_input, STDIN_FILENO);
            fcntl(report[1], F_SETFD, 0);
            sigprocmask(SIG_SETMASK, &_original_mask, nullptr);
            execve(_program, argv.data(), envp.data());
            // Under an emulator that the system does not know, for one; one case at a time runs there still.
            fprintf(stderr, "%s cannot run itself again for one case alone: %s\n", _program, strerror(errno));
            _exit(127);
        }
        setpgid(pid, pid);
        close(report[1]);
        close(no_input);

        const Ending ending = wait_for(pid, start);
        char byte = 0;
        const bool reported = read(report[0], &byte, 1) == 1;
        close(report[0]);

        if (ending.timed_out) {
            return ended(why, "still running after %lld s, so ended", (long long)_time_limit.count());
        }
        if (WIFSIGNALED(ending.status)) {
            return ended(why, "ended by signal %d (%s)", WTERMSIG(ending.status), strsignal(WTERMSIG(ending.status)));
        }
        if (!reported ||
            (byte != char(Outcome::passed) && byte != char(Outcome::skipped) && byte != char(Outcome::failed))) {
            return ended(why, "ended with status %d before its case did", WEXITSTATUS(ending.status));
        }
        return Outcome(byte);
    }

    static bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

    __attribute__((format(printf, 2, 3))) static Outcome ended(std::string& why, const char* format, ...)
    {
        char text[256];
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        why = text;
        return Outcome::failed;
    }

    Ending wait_for(pid_t pid, Clock::time_point start)
    {
        Ending ending;
        Clock::time_point deadline = start + _time_limit;
        bool killed = false;
        for (;;) {
            siginfo_t child{};
            // Left unreaped until its group is ended, so that the group's number cannot pass to another process.
            if (waitid(P_PID, id_t(pid), &child, WEXITED | WNOHANG | WNOWAIT) == 0 && child.si_pid == pid) {
                break;
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                if (stop_signal == 0 && !killed) {
                    ending.timed_out = true;
                }
                kill(-pid, SIGKILL);
                killed = true;
                deadline = Clock::time_point::max();
            }
            const auto left = std::min(deadline - now, Clock::duration(std::chrono::seconds(1)));
            const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{.tv_sec = time_t(left_ns / 1000000000), .tv_nsec = long(left_ns % 1000000000)};
            siginfo_t taken{};
            const int signal_number = sigtimedwait(&_watched, &taken, &wait);
            if (signal_number > 0 && signal_number != SIGCHLD && stop_signal == 0) {
                stop_signal = signal_number;
                kill(-pid, signal_number);
                deadline = std::min(deadline, Clock::now() + STOP_GRACE);
            }
        }
        kill(-pid, SIGKILL); // what the case left running
        while (waitpid(pid, &ending.status, 0) < 0 && errno == EINTR) {
        }
        return ending;
    }

    const char* _program;
    std::vector<std::string> _arguments;
    const Report& _report;
    const std::chrono::seconds _time_limit;
    sigset_t _watched{};
    sigset_t _original_mask{};
    long long _elapsed_ms = 0;
};

/// Ends this process as the stop signal would have.
[[noreturn]] void stop_as_asked()
{
    fflush(stdout);
    signal(stop_signal, SIG_DFL);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, stop_signal);
    raise(stop_signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + stop_signal);
}

/// Runs every selected case, `repeat` times over (for ever if negative), and prints as GoogleTest does.
int run_each_alone(const char* program, std::vector<std::string> arguments, const Selection& selection)
{
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    const int repeat = GTEST_FLAG_GET(repeat);
    const bool brief = GTEST_FLAG_GET(brief);
    const bool print_time = GTEST_FLAG_GET(print_time);
    const bool shuffle = GTEST_FLAG_GET(shuffle);
    const std::string filter = GTEST_FLAG_GET(filter);
    int random_seed = GTEST_FLAG_GET(random_seed);
    if (random_seed <= 0 || random_seed > 99999) {
        random_seed = int(time(nullptr) % 99999) + 1;
    }
    Report report;
    report.open(program);
    Runner runner(program, std::move(arguments), report);
    bool all_passed = true;
    bool failed_fast = false;

    for (int iteration = 0; (repeat < 0 || iteration < repeat) && !failed_fast; ++iteration) {
        // Cases in the order that GoogleTest runs them: by suite, each suite's cases together.
        std::vector<std::vector<Case>> suites;
        for (const Case& c : selection.cases) {
            if (suites.empty() || suites.back().front().suite != c.suite) {
                suites.push_back({});
            }
            suites.back().push_back(c);
        }
        if (shuffle) {
            std::mt19937 generator{unsigned(random_seed)};
            std::shuffle(suites.begin(), suites.end(), generator);
            for (std::vector<Case>& suite : suites) {
                std::shuffle(suite.begin(), suite.end(), generator);
            }
        }
        if (!brief) {
            if (repeat != 1) {
                printf("\nRepeating all tests (iteration %d) . . .\n\n", iteration + 1);
            }
            if (filter != "*") {
                print_coloured(Colour::yellow, "Note: Google Test filter = %s\n", filter.c_str());
            }
            if (shuffle) {
                print_coloured(Colour::yellow, "Note: Randomizing tests' orders with a seed of %d .\n", random_seed);
            }
            print_coloured(Colour::green, "[==========] ");
            printf("Running %s from %s.\n", count_of(int(selection.cases.size()), "test", "tests").c_str(),
                   count_of(int(suites.size()), "test suite", "test suites").c_str());
            print_coloured(Colour::green, "[----------] ");
            printf("Global test environment set-up.\n");
        }

        runner.restart_clock();
        std::vector<Result> results;
        for (const std::vector<Case>& cases : suites) {
            const testing::TestSuite& suite = *unit.GetTestSuite(cases.front().suite);
            if (!brief) {
                print_coloured(Colour::green, "[----------] ");
                printf("%s from %s", count_of(int(cases.size()), "test", "tests").c_str(), suite.name());
                if (suite.type_param() != nullptr) {
                    printf(", where TypeParam = %s", suite.type_param());
                }
                printf("\n");
            }
            const long long suite_start_ms = runner.elapsed_ms();
            for (const Case& c : cases) {
                const testing::TestInfo& info = *suite.GetTestInfo(c.test);
                if (failed_fast) {
                    results.push_back({.info = &info, .outcome = Outcome::skipped});
                    continue;
                }
                results.push_back(runner.run(info, random_seed));
                if (stop_signal != 0) {
                    return 1;
                }
                failed_fast = results.back().outcome == Outcome::failed && GTEST_FLAG_GET(fail_fast);
            }
            if (!brief) {
                print_coloured(Colour::green, "[----------] ");
                printf("%s from %s", count_of(int(cases.size()), "test", "tests").c_str(), suite.name());
                if (print_time) {
                    printf(" (%lld ms total)", runner.elapsed_ms() - suite_start_ms);
                }
                printf("\n\n");
            }
        }

        const auto count = [&results](Outcome outcome) {
            return int(std::count_if(results.begin(), results.end(),
                                     [outcome](const Result& result) { return result.outcome == outcome; }));
        };
        const int passed = count(Outcome::passed);
        const int skipped = count(Outcome::skipped);
        const int failed = count(Outcome::failed);
        all_passed = all_passed && failed == 0;

        if (!brief) {
            print_coloured(Colour::green, "[----------] ");
            printf("Global test environment tear-down\n");
        }
        print_coloured(Colour::green, "[==========] ");
        printf("%s from %s ran.", count_of(int(selection.cases.size()), "test", "tests").c_str(),
               count_of(int(suites.size()), "test suite", "test suites").c_str());
        if (print_time) {
            printf(" (%lld ms total)", runner.elapsed_ms());
        }
        printf("\n");
        print_coloured(Colour::green, "[  PASSED  ] ");
        printf("%s.\n", count_of(passed, "test", "tests").c_str());
        if (skipped > 0) {
            print_coloured(Colour::green, "[  SKIPPED ] ");
            printf("%s%s\n", count_of(skipped, "test", "tests").c_str(), brief ? "." : ", listed below:");
            for (const Result& result : results) {
                if (!brief && result.outcome == Outcome::skipped) {
                    print_coloured(Colour::green, "[  SKIPPED ] ");
                    printf("%s\n", full_name(*result.info).c_str());
                }
            }
        }
        if (failed > 0 && !brief) {
            print_coloured(Colour::red, "[  FAILED  ] ");
            printf("%s, listed below:\n", count_of(failed, "test", "tests").c_str());
            for (const Result& result : results) {
                if (result.outcome == Outcome::failed) {
                    print_coloured(Colour::red, "[  FAILED  ] ");
                    printf("%s%s\n", full_name(*result.info).c_str(), comment_of(*result.info).c_str());
                }
            }
            printf("\n%2d FAILED %s\n", failed, failed == 1 ? "TEST" : "TESTS");
        }
        if (selection.disabled > 0 && !GTEST_FLAG_GET(also_run_disabled_tests)) {
            if (failed == 0) {
                printf("\n");
            }
            print_coloured(Colour::yellow, "  YOU HAVE %d DISABLED %s\n\n", selection.disabled,
                           selection.disabled == 1 ? "TEST" : "TESTS");
        }
        fflush(stdout);
        report.write(results, selection.disabled, runner.elapsed_ms());
        random_seed = random_seed % 99999 + 1;
    }
    return all_passed ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
#if defined(__SANITIZE_THREAD__)
    // After a fork the thread sanitizer does not carry the fibers' synchronisation into the child, where it then
    // reports races between them. The threadsafe style runs a death test's statement in a fresh run instead.
    if (getenv("GTEST_DEATH_TEST_STYLE") == nullptr) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
#endif
    const std::vector<std::string> arguments(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);

    const int report_fd = take_report_descriptor();
    if (report_fd >= 0) {
        return run_one_case(report_fd);
    }
    const int repeat = GTEST_FLAG_GET(repeat);
    Selection selection;
    if (GTEST_FLAG_GET(list_tests) || !GTEST_FLAG_GET(internal_run_death_test).empty() || repeat == 0 ||
        !select_cases(selection) || selection.cases.empty() || (selection.cases.size() == 1 && repeat == 1)) {
        return RUN_ALL_TESTS();
    }
    char program[4096];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) {
        fprintf(stderr, "%s: cannot find this program to run its cases: %s\n", argv[0], strerror(errno));
        return 1;
    }
    program[length] = '\0';
    const int status = run_each_alone(program, arguments, selection);
    if (stop_signal != 0) {
        stop_as_asked();
    }
    return status;
}
