#include "scripting/terminal.h"

#include "core/filesystem/filesystem.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr char DIRECTORY[] = "./repl";
constexpr char INPUT_FILE[] = "./repl/in";
constexpr char OUTPUT_FILE[] = "./repl/out";
constexpr uint16_t POLL_PERIOD_MS = 100;

} // namespace

void ScriptTerminal::set_served(bool served)
{
    WITH_SEMAPHORE(_semaphore);
    _served = served;
    if (!served) {
        stop();
        repl_cleanup();
    }
}

MAV_RESULT ScriptTerminal::start()
{
    if (_active) {
        return MAV_RESULT_ACCEPTED;
    }
    // The last console may still be writing or closing, and the main loop must not wait for the storage.
    if (!_semaphore.take_nonblocking()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    const bool started = _served && make_files();
    if (started) {
        ++_start_count;
        _active = true;
    }
    _semaphore.give();
    return started ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

bool ScriptTerminal::make_files()
{
    QX_Filesystem& files = QX::FS();
    struct stat status {};
    if (files.stat(DIRECTORY, &status) != 0 && files.unlink(DIRECTORY) != 0 && errno != EEXIST && errno != ENOENT) {
        send_text(MAV_SEVERITY_INFO, "Unable to delete old REPL %s", std::strerror(errno));
    }
    files.mkdir(DIRECTORY);
    files.unlink(INPUT_FILE);
    files.unlink(OUTPUT_FILE);

    const int fd = files.open(OUTPUT_FILE, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        send_text(MAV_SEVERITY_INFO, "Unable to make new REPL");
        return false;
    }
    if (const int previous = _output_fd.exchange(fd); previous >= 0) {
        files.close(previous);
    }
    return true;
}

void ScriptTerminal::attend()
{
    _attended_start = _start_count;
    _input_offset = 0;
}

/// Opens the file each time, so that the ground station may append to it, or replace it, in any way.
size_t ScriptTerminal::peek_input(Line& line) const
{
    QX_Filesystem& files = QX::FS();
    const int fd = files.open(INPUT_FILE, O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    const int32_t count =
        files.lseek(fd, _input_offset, SEEK_SET) < 0 ? 0 : files.read(fd, line.text, sizeof line.text);
    files.close(fd);
    return count > 0 ? count : 0;
}

bool ScriptTerminal::read_line(Line& line)
{
    line.too_long = false;
    while (attended()) {
        const size_t count = peek_input(line);
        if (const auto* end = static_cast<const char*>(std::memchr(line.text, '\n', count))) {
            line.length = end - line.text;
            _input_offset += static_cast<int64_t>(line.length + 1);
            return true;
        }
        if (count == sizeof line.text) {
            line.too_long = true;
            _input_offset += static_cast<int64_t>(count);
        } else {
            hal.scheduler->delay(POLL_PERIOD_MS);
        }
    }
    return false;
}

void ScriptTerminal::write(const char* text, size_t length)
{
    WITH_SEMAPHORE(_semaphore);
    if (attended() &&
        (QX::FS().write(_output_fd, text, length) != static_cast<int32_t>(length) || QX::FS().fsync(_output_fd) != 0)) {
        stop();
    }
}

void ScriptTerminal::repl_cleanup()
{
    // Without the first test, every pass of the script manager could get in the way of a start.
    if (_output_fd < 0) {
        return;
    }
    WITH_SEMAPHORE(_semaphore);
    if (_active) {
        return;
    }
    QX_Filesystem& files = QX::FS();
    files.close(_output_fd.exchange(-1));
    files.unlink(INPUT_FILE);
    files.unlink(OUTPUT_FILE);
    files.unlink(DIRECTORY);
}
