/*
 * Answers the board's system calls from memory: each call reads its answer from the one
 * ScriptedBoard or records there what was asked. A descriptor from open() leads back to its path
 * through open_files, and ioctl() logs that path with a readable form of the request. Replies come
 * from the script, so a case sets the fields first, runs the code under test and then reads the
 * records. A listener replaces the board before each case.
 */
#include "platform/linux/test/scripted_board.h"

#include "platform/linux/board_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <span>
#include <thread>

test::ScriptedBoard& test::board()
{
    static ScriptedBoard instance;
    return instance;
}

namespace {

class FreshBoardForEachCase final : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override
    {
        // The open files must be moved out before the assignment overwrites them. A descriptor
        // kept from an earlier case would otherwise make the at() in lock() and ioctl() throw.
        test::ScriptedBoard fresh;
        fresh.open_files = std::move(test::board().open_files);
        test::board() = std::move(fresh);
    }
};

// Initialised before main() runs the tests, so the listener is there for the first case; the
// listener list takes ownership of it.
const bool fresh_board_for_each_case = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshBoardForEachCase);
    return true;
}();

} // namespace

namespace Linux::board {

namespace {

std::string hex(unsigned byte)
{
    char text[9];
    snprintf(text, sizeof(text), "%02X", byte);
    return text;
}

std::string sent(const uint8_t* bytes, size_t length)
{
    std::string text = "w[";
    for (const uint8_t byte : std::span(bytes, length)) {
        text += hex(byte);
    }
    return text + "]";
}

// Fills the buffer from a counter that runs on across transfers and wraps from 255 to 0: after a
// read of 6 bytes gives 0 to 5, the next starts at 6.
std::string received(uint8_t* bytes, size_t length)
{
    for (uint8_t& byte : std::span(bytes, length)) {
        byte = test::board().next_read_byte++;
    }
    return "r" + std::to_string(length);
}

std::string describe(const i2c_rdwr_ioctl_data& request)
{
    std::string text;
    for (const i2c_msg& message : std::span(request.msgs, request.nmsgs)) {
        text += " " + hex(message.addr) + ":";
        text += message.flags == I2C_M_RD ? received(message.buf, message.len) : sent(message.buf, message.len);
    }
    return text;
}

// What is sent is noted before the read fills its buffer, as both may be the same memory. One byte
// F7 exchanged at 20 MHz with 8 bits gives " 20MHz8:w[F7]r1"; the speed is cut to whole megahertz.
std::string describe(std::span<const spi_ioc_transfer> records)
{
    std::string text;
    for (const spi_ioc_transfer& record : records) {
        text += " " + std::to_string(record.speed_hz / 1000000) + "MHz" + std::to_string(record.bits_per_word) + ":";
        text += record.tx_buf != 0 ? sent(reinterpret_cast<uint8_t*>(record.tx_buf), record.len) : "";
        text += record.rx_buf != 0 ? received(reinterpret_cast<uint8_t*>(record.rx_buf), record.len) : "";
        text += record.cs_change != 0 ? " deselect" : "";
    }
    return text;
}

std::string describe(unsigned long request, void* argument)
{
    if (request == I2C_RDWR) {
        return describe(*static_cast<i2c_rdwr_ioctl_data*>(argument));
    }
    if (request == SPI_IOC_WR_MODE) {
        return " mode " + std::to_string(*static_cast<uint8_t*>(argument));
    }
    // An SPI message request carries the byte size of its records in its own number, so two
    // records of 32 bytes give 64 / 32 = 2.
    return describe({static_cast<spi_ioc_transfer*>(argument), _IOC_SIZE(request) / sizeof(spi_ioc_transfer)});
}

int fail(int error)
{
    errno = error;
    return -1;
}

} // namespace

// Numbers start at 1001 and the counter is not reset between cases, so a new descriptor cannot
// collide with one still held open.
int open(const char* path, int)
{
    static int next_fd = 1000;
    if (!test::board().device_files.contains(path)) {
        return fail(ENOENT);
    }
    test::board().open_files[++next_fd] = path;
    return next_fd;
}

int close(int fd)
{
    return test::board().open_files.erase(fd) == 1 ? 0 : fail(EBADF);
}

int lock(int fd)
{
    return test::board().held_elsewhere.contains(test::board().open_files.at(fd)) ? fail(EWOULDBLOCK) : 0;
}

// The request is logged and its read buffers are filled before failure is decided, so failed tries
// appear in the log too. With failing_ioctls at 2, two calls fail with EIO and the third succeeds.
int ioctl(int fd, unsigned long request, void* argument)
{
    test::ScriptedBoard& script = test::board();
    script.ioctls.push_back(script.open_files.at(fd) + describe(request, argument));
    if (script.failing_ioctls == 0) {
        return 0;
    }
    script.failing_ioctls--;
    return fail(EIO);
}

// The registers live inside the static board, so this pointer stays valid when a new case resets
// their values.
void* mmap(size_t, int, int, int, off_t address)
{
    test::board().mapped_address = address;
    return test::board().registers.data();
}

uint32_t read_register(const volatile uint32_t* address)
{
    return *address;
}

void write_register(volatile uint32_t* address, uint32_t value)
{
    *address = value;
}

// No test here runs them in a signal handler.
int ioctl_from_signal_handler(int fd, unsigned long request, void* argument)
{
    return ioctl(fd, request, argument);
}

void write_register_from_signal_handler(volatile uint32_t* address, uint32_t value)
{
    write_register(address, value);
}

// Copies at most size bytes and adds no terminator; the caller must go by the returned count.
ssize_t read_file(const char* path, char* buffer, size_t size)
{
    const auto file = test::board().text_files.find(path);
    return file == test::board().text_files.end() ? fail(ENOENT) : ssize_t(file->second.copy(buffer, size));
}

bool list_i2c_adapters(Functor<void, const char*, const char*> visit)
{
    for (const auto& [name, path] : test::board().i2c_adapters) {
        visit(name.c_str(), path.c_str());
    }
    return !test::board().i2c_adapters.empty();
}

int create_thread(pthread_t* thread, pthread_attr_t* attributes, void* (*body)(void*), void* argument)
{
    int inherit = 0;
    int policy = 0;
    sched_param parameters{};
    pthread_attr_getinheritsched(attributes, &inherit);
    pthread_attr_getschedpolicy(attributes, &policy);
    pthread_attr_getschedparam(attributes, &parameters);
    const bool real_time = inherit == PTHREAD_EXPLICIT_SCHED && policy == SCHED_FIFO;
    test::board().thread_priorities.push_back(real_time ? parameters.sched_priority : 0);

    if (test::board().threads_finish_first) {
        // A body that never ends would hold its creator for ever; a case that asks for this runs a short one.
        constexpr auto LONGEST_BODY = std::chrono::seconds(30);
        // A future can be waited for with a limit, which join() cannot; it has to be taken before
        // the task moves into the thread.
        std::packaged_task<void*(void*)> task(body);
        std::future<void*> ended = task.get_future();
        std::thread runner(std::move(task), argument);
        if (ended.wait_for(LONGEST_BODY) != std::future_status::ready) {
            fprintf(stderr, "a thread that was to finish before its creation returned is still running\n");
            std::abort();
        }
        runner.join();
        return 0;
    }
    // Makes the thread ignore the real-time settings, which need privileges a test process may
    // lack. It must follow the reading of the attributes above, or each priority would be recorded
    // as 0.
    pthread_attr_setinheritsched(attributes, PTHREAD_INHERIT_SCHED);
    return pthread_create(thread, attributes, body, argument);
}

} // namespace Linux::board
