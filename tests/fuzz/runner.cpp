/*
 * Forks a child for each input, shuts it into a scratch folder and turns the way it ends into a
 * verdict. The constructor starts the target once in the parent; play() copies the working
 * directory to a fresh root, forks, and reads back the report that the child wrote as its standard
 * error. The child redirects its files, confines itself, sets its limits and then plays the input.
 * The report has to be opened before the confinement, because it lies outside the new root. Exit
 * status 0 is a pass and any other end a failure.
 */
#include "tests/fuzz/runner.h"

#include "core/internal_error/internal_error.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fuzz {
namespace {

/// Of processor time, so that a busy machine makes no difference.
constexpr time_t HANG_AFTER_S = 40;
constexpr rlim_t LARGEST_FILE_BYTES = 4 << 20;
constexpr int DESCRIPTORS_EXAMINED = 256;

// Shared by the whole process and inherited by the child at the fork, so it must be set before
// play() to count for that input.
std::optional<Runner::Confinement> only_by;

/// Every right that the kernel's version of Landlock knows, so that none is left unchecked outside the folder.
uint64_t landlock_rights(long version)
{
    // Bits 0 to 12. The kernel refuses a ruleset with a bit that it does not know, so later rights
    // wait for their version: version 3 gives bits 0 to 14.
    uint64_t rights = (uint64_t{1} << 13) - 1; // from executing a file to making a symbolic link
    constexpr uint64_t REFER = uint64_t{1} << 13, TRUNCATE = uint64_t{1} << 14, IOCTL_DEV = uint64_t{1} << 15;
    if (version >= 2) {
        rights |= REFER;
    }
    if (version >= 3) {
        rights |= TRUNCATE;
    }
    if (version >= 5) {
        rights |= IOCTL_DEV;
    }
    return rights;
}

/// Leaves the process no access to files but those beneath the folder, which becomes its working directory.
bool landlock_beneath(const char* folder)
{
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 1 || chdir(folder) != 0) {
        return false;
    }
    const uint64_t rights = landlock_rights(version);
    const landlock_ruleset_attr handled{.handled_access_fs = rights};
    const int ruleset = int(syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0));
    const int beneath = open(folder, O_PATH | O_CLOEXEC);
    const landlock_path_beneath_attr allowed{.allowed_access = rights, .parent_fd = beneath};
    // Without privileges, restrict_self is refused unless no_new_privs is set first. A failed open
    // shows up here, before the rule is added.
    return ruleset >= 0 && beneath >= 0 &&
           syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &allowed, 0) == 0 &&
           prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
}

bool confine(Runner::Confinement kind, const char* folder)
{
    switch (kind) {
    case Runner::Confinement::CHANGED_ROOT:
        // chroot leaves the working directory where it was, outside the new root, so chdir must
        // follow.
        return chroot(folder) == 0 && chdir("/") == 0;
    case Runner::Confinement::USER_NAMESPACE:
        return unshare(CLONE_NEWUSER) == 0 && chroot(folder) == 0 && chdir("/") == 0;
    case Runner::Confinement::LANDLOCK:
        return landlock_beneath(folder);
    }
    return false;
}

constexpr Runner::Confinement EVERY_CONFINEMENT[] = {
    Runner::Confinement::CHANGED_ROOT, Runner::Confinement::USER_NAMESPACE, Runner::Confinement::LANDLOCK};

/// The root directory as the process sees it afterwards, or nothing where the system allows no confinement.
std::optional<std::string> change_root(const char* folder)
{
    for (const Runner::Confinement kind : EVERY_CONFINEMENT) {
        if ((!only_by || kind == *only_by) && confine(kind, folder)) {
            return kind == Runner::Confinement::LANDLOCK ? folder : "/";
        }
    }
    return std::nullopt;
}

// The body must end the process itself, or the child would go on as a second copy of the caller.
// Returns the raw wait status, or -1, which also counts as failure, when no child could be made.
int status_of(const std::function<void()>& body)
{
    std::fflush(nullptr);
#ifdef __SANITIZE_THREAD__
    const pid_t child = fork();
#else
    const pid_t child = _Fork(); // the address sanitizer's own fork takes longer than most inputs
#endif
    if (child == 0) {
        body();
    }
    int status = -1;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

/// An open log file would be shared with every other input.
void redirect_files(const std::string& report_path)
{
    const int nowhere = open("/dev/null", O_RDWR);
    for (int descriptor = 0; descriptor < DESCRIPTORS_EXAMINED; descriptor++) {
        struct stat file {};
        if (descriptor <= STDOUT_FILENO || (fstat(descriptor, &file) == 0 && S_ISREG(file.st_mode))) {
            dup2(nowhere, descriptor);
        }
    }
    dup2(open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR), STDERR_FILENO);
}

void set_limits()
{
    const rlimit file_size{LARGEST_FILE_BYTES, LARGEST_FILE_BYTES};
    setrlimit(RLIMIT_FSIZE, &file_size);
    // Ignored, so that a write past the limit fails with EFBIG instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);

    // As an abort, so that a sanitizer shows where.
    std::signal(SIGPROF, [](int) {
        std::fputs("Hang\n", stderr);
        std::abort();
    });
    // Interval timers do not pass through a fork, so each child sets its own.
    const itimerval limit{.it_value = {.tv_sec = HANG_AFTER_S}};
    setitimer(ITIMER_PROF, &limit, nullptr);
}

} // namespace

Runner::Runner(Target target) : _target(std::move(target))
{
    _scratch.write("start/.keep", "");
    _scratch.enter();
    std::filesystem::current_path("start");
    setenv("TMPDIR", _scratch.path().c_str(), true);
    if (_target.start) {
        _target.start();
    }
}

bool Runner::can_confine()
{
    // Tried in a child because a confinement cannot be undone. The negation turns success into
    // exit status 0.
    return status_of([] { std::_Exit(!change_root("/")); }) == 0;
}

std::vector<Runner::Confinement> Runner::confinements()
{
    std::vector<Confinement> allowed;
    for (const Confinement kind : EVERY_CONFINEMENT) {
        if (status_of([kind] { std::_Exit(!confine(kind, "/")); }) == 0) {
            allowed.push_back(kind);
        }
    }
    return allowed;
}

void Runner::confine_only_by(std::optional<Confinement> kind)
{
    only_by = kind;
}

std::optional<std::string> Runner::play(std::span<const uint8_t> input, void (*when_passed)())
{
    namespace fs = std::filesystem;
    // Files left by the previous input must not reach this one.
    fs::remove_all(_scratch.path("root"));
    fs::copy(fs::current_path(), _scratch.path("root"), fs::copy_options::recursive);

    const int status = status_of([&] { play_confined(input, when_passed); });
    if (status == 0) {
        return std::nullopt;
    }
    // A child that hung reports "Hang" and then the name of the abort signal.
    return _scratch.read("report") + (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "");
}

void Runner::play_confined(std::span<const uint8_t> input, void (*when_passed)()) const
{
    redirect_files(_scratch.path("report"));
    const std::optional<std::string> root = change_root(_scratch.path("root").c_str());
    if (!root) {
        fail("Cannot confine the vehicle to its scratch folder");
    }
    // The path set in the constructor lies outside the confinement.
    setenv("TMPDIR", root->c_str(), true);
    set_limits();

    try {
        Input in(input);
        _target.play(in);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    if ((QX::internalerror().errors() & ~_target.proper_errors) != 0) {
        char names[200];
        QX::internalerror().errors_as_string(names, sizeof names);
        fail(std::string("Internal error: ") + names);
    }
    if (when_passed != nullptr) {
        when_passed();
    }
    std::_Exit(0);
}

} // namespace fuzz
