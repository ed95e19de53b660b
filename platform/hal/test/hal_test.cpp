/*
 * Pins down the behaviour that drivers and libraries rely on: ring buffers, text formatting, the
 * limited heap, armed state, semaphores, checked registers and pulse measurement. `put`,
 * `take_run` and `text` turn the byte and varargs interfaces into strings that can be compared.
 * The tests that need hardware act on test chips and pins, and those that depend on time move it
 * on with `test::run_for`, which makes exact times such as 5 ms or 2000 us testable.
 */
#include "platform/hal/device.h"
#include "platform/hal/hal.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/pwm_source.h"
#include "platform/hal/ring_buffer.h"
#include "platform/hal/scheduler.h"
#include "tests/support/buses.h"
#include "tests/support/clock.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "tests/support/status_texts.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

namespace {

// Returns how many characters the ring accepted, which is fewer than given when it fills up.
uint32_t put(ByteBuffer& ring, std::string_view text)
{
    return ring.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Removes only the bytes that lie in one piece, so contents that wrap round the end of the storage
// take two calls.
std::string take_run(ByteBuffer& ring)
{
    uint32_t length = 0;
    const uint8_t* const bytes = ring.readptr(length);
    std::string run(bytes, bytes + length);
    ring.advance(length);
    return run;
}

TEST(ByteBuffer, HoldsOneLessThanItsSizeAndWraps)
{
    ByteBuffer ring(8);
    // One slot of the eight stays empty to tell a full ring from an empty one, so 'h' is refused.
    EXPECT_EQ(put(ring, "abcdefgh"), 7U);
    EXPECT_FALSE(ring.commit(1));
    EXPECT_FALSE(ring.advance(8));
    EXPECT_TRUE(ring.advance(3));
    // "defg" is left after the advance, which leaves room for three: 'k' is dropped, and "ij"
    // lands at the start of the storage.
    EXPECT_EQ(put(ring, "hijk"), 3U);

    EXPECT_EQ(ring.peek(6), 'j');
    EXPECT_EQ(ring.peek(7), -1);
    // The first run stops at the end of the storage, the second holds what wrapped.
    EXPECT_EQ(take_run(ring), "defgh");
    EXPECT_EQ(take_run(ring), "ij");
    EXPECT_TRUE(ring.is_empty());
}

TEST(ByteBuffer, RefusesWhatItHasNoStorageFor)
{
    ByteBuffer none;
    EXPECT_EQ(put(none, "a"), 0U);
    EXPECT_EQ(take_run(none), "");

    uint8_t storage[4];
    ByteBuffer borrowed(storage, sizeof(storage));
    put(borrowed, "ab");
    // Storage lent by the caller cannot be resized, and the refusal must leave the contents alone.
    EXPECT_FALSE(borrowed.set_size(16));
    EXPECT_EQ(take_run(borrowed), "ab");
}

TEST(ObjectBuffer, HoldsExactlyItsCountOfWholeRecords)
{
    using Record = std::array<uint8_t, 5>;
    ObjectBuffer_TS<Record> ring(30);
    // The later rounds reuse a ring that has already been filled and emptied; the round number in
    // the last byte exposes a stale or torn record.
    for (uint8_t round = 0; round < 3; round++) {
        for (uint8_t i = 0; i < 30; i++) {
            ASSERT_TRUE(ring.push({i, 0, 0, 0, round}));
        }
        EXPECT_FALSE(ring.push({}));
        EXPECT_EQ(ring.available(), 30U);

        Record record{};
        for (uint8_t i = 0; i < 30; i++) {
            ASSERT_TRUE(ring.pop(record));
            EXPECT_EQ(record, (Record{i, 0, 0, 0, round}));
        }
        EXPECT_FALSE(ring.pop(record));
    }
}

TEST(ObjectBuffer, CarriesRecordsBetweenTwoThreadsInOrder)
{
    constexpr uint32_t COUNT = 20000;
    ObjectBuffer<uint32_t> ring(500);
    std::thread writer([&] {
        for (uint32_t next = 0; next < COUNT;) {
            // A full ring refuses the push, and the same value is then tried again, so none is
            // skipped.
            next += ring.push(next) ? 1 : 0;
        }
    });
    uint32_t misplaced = 0;
    for (uint32_t expected = 0, value = 0; expected < COUNT;) {
        if (ring.pop(value)) {
            // Counts mismatches instead of asserting, because leaving the test early would destroy
            // a thread that has not been joined.
            misplaced += value != expected++ ? 1 : 0;
        }
    }
    writer.join();
    EXPECT_EQ(misplaced, 0U);
}

std::string text(const char* format, ...)
{
    char buffer[128];
    va_list args;
    va_start(args, format);
    QX_HAL::Util::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

TEST(Format, PrintsEveryConversion)
{
    // Some results differ from the C library on purpose of the format: hex digits are upper case
    // even for `%x`, digits past the seventh significant one print as zeros, `%f` turns to an
    // exponent for 12345678 but not for 9999999, and an unknown or incomplete conversion ends the
    // text. Halves round away from zero, so 0.125 gives 0.13 and 2.5 gives 3.
    const std::pair<std::string, const char*> cases[] = {
        {text("%d|%+d|% d|%i", -7, 7, 7, INT32_MIN), "-7|+7| 7|-2147483648"},
        {text("%5d|%-5d|%05d|%-05d|%05.3d|%.0d", -7, -7, -7, -7, 7, 0), "   -7|-7   |-0007|-7   |  007|0"},
        {text("%lld|%llu", -(1LL << 40), ULLONG_MAX), "-1099511627776|18446744073709551615"},
        {text("%ld|%lu|%hu|%d", -1L, 4000000000UL, 2, 3), "-1|4000000000|2|3"},
        {text("%x|%#x|%#X|%#x|%#06x", 255, 255, 255, 0, 10), "FF|0xFF|0XFF|0|0x000A"},
        {text("%p|%p", reinterpret_cast<void*>(0xab), nullptr), "0xAB|0"},
        {text("%3c|%-4s|%.2s|%04s|100%%", 'a', "bc", "def", "g"), "  a|bc  |de|   g|100%"},
        {text("%5.2f|%08.2f|%+.0f|%#.0f", 3.14159, -3.14159, 2.5, 2.0), " 3.14|-0003.14|+3|2."},
        {text("%.10f|%f|%.1f", 1.0 / 3, 12345678.0, 9999999.0), "0.3333333000|1.234568e+07|9999999.0"},
        {text("%.2f|%.2f|%.2f|%.2f|%.2f|%f", 0.125, 9.996, 0.006, 0.004, 0.0006, 0.0),
         "0.13|10.00|0.01|0.00|0.00|0.000000"},
        {text("%e|%.2E|%.12e|%.0e", 0.0, 9.999e-20, 1.5, 1e-45), "0.000000e+00|1.00E-19|1.5000000000e+00|1e-45"},
        {text("%g|%g|%g|%G|%#g|%g|%g", 100.0, 0.0001, 0.00001, 1234567.0, 1.5, 999999.5, 0.0),
         "100|0.0001|1e-05|1.23457E+06|1.50000|1e+06|0"},
        {text("%06f|%+F|%-4g|", -INFINITY, INFINITY, NAN), "  -inf|+INF|nan |"},
        {text("a%"), "a"},
        {text("a%qb"), "a"},
        {text("a%1.2.3db", 1), "a"},
    };
    for (const auto& [printed, expected] : cases) {
        EXPECT_EQ(printed, expected);
    }
}

TEST(Format, GivesSevenTrueDigitsOverTheWholeRangeOfFloats)
{
    std::mt19937 random(1);
    for (int i = 0; i < 20000; i++) {
        // Bit patterns below 0x7F800000, which is infinity, are the finite floats that are not
        // negative; setting the lowest bit rules out zero, whose logarithm would be infinite.
        const double value = std::bit_cast<float>(static_cast<uint32_t>(random() % 0x7F800000) | 1U);
        // The weight of the seventh digit: 1234.5 has exponent 3, so its last place is 0.001.
        // Perfect rounding would stay within 0.5 of it, and the test grants 0.53.
        const double last_place = std::pow(10.0, std::floor(std::log10(value)) - 6);
        ASSERT_NEAR(std::strtod(text("%e", value).c_str(), nullptr), value, 0.53 * last_place);
    }
}

TEST(Format, CutsToTheBufferAndTellsTheWholeLength)
{
    char buffer[] = "#######";
    // A size of 0 must touch nothing, yet still report the 11 characters of "hello world".
    EXPECT_EQ(hal.util->snprintf(buffer, 0, "hello %s", "world"), 11);
    EXPECT_STREQ(buffer, "#######");
    EXPECT_EQ(hal.util->snprintf(buffer, 5, "hello %s", "world"), 11);
    // Four characters and the terminator fill the five bytes; the '#' behind them proves that
    // nothing was written past the size.
    EXPECT_EQ(std::string(buffer, 6), std::string("hell\0#", 6));
}

TEST(ScriptHeap, KeepsToItsLimitAndAlignsItsBlocks)
{
    void* const heap = hal.util->allocate_heap_memory(100);
    void* block = hal.util->heap_realloc(heap, nullptr, 60);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0U);
    std::memset(block, 'x', 60);

    // 60 of the 100 bytes are in use, so 41 more would make 101.
    EXPECT_EQ(hal.util->heap_realloc(heap, nullptr, 41), nullptr);
    // A size this close to SIZE_MAX would wrap round if a header were simply added to it.
    EXPECT_EQ(hal.util->heap_realloc(heap, nullptr, SIZE_MAX - 10), nullptr);
    // The block's own 60 bytes do not count against its new size, so 101 fails and 100 fits. The
    // failed call must leave the block usable for the next one.
    EXPECT_EQ(hal.util->heap_realloc(heap, block, 101), nullptr);
    block = hal.util->heap_realloc(heap, block, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(block), 60), std::string(60, 'x'));

    EXPECT_EQ(hal.util->heap_realloc(heap, block, 0), nullptr);
    // The full 100 bytes are available again only if the release was credited to the heap.
    block = hal.util->heap_realloc(heap, nullptr, 100);
    EXPECT_NE(block, nullptr);
    hal.util->heap_realloc(heap, block, 0);
    free(heap);
}

TEST(SoftArmed, NotesOnlyChanges)
{
    test::run_for(5ms);
    hal.util->set_soft_armed(true);
    test::run_for(5ms);
    hal.util->set_soft_armed(true);
    // The repeated call at 10 ms must not move the time noted at 5 ms.
    EXPECT_EQ(hal.util->get_last_armed_change(), 5U);
    EXPECT_TRUE(hal.util->persistent_data.armed);
}

TEST(WithSemaphore, NamesTheLineAtWhichTheMainThreadWaits)
{
    HAL_Semaphore semaphore;
    uint16_t line_while_waiting = 0;
    test::spawn([&] {
        WITH_SEMAPHORE(semaphore);
        hal.scheduler->delay(5);
        // Read before the semaphore is released, while the main thread is still stuck at the guard
        // below.
        line_while_waiting = hal.util->persistent_data.semaphore_line;
    });
    // Lets the spawned thread take the semaphore first.
    test::run_for(1ms);

    const WithSemaphore guard(semaphore, 123);
    EXPECT_EQ(line_while_waiting, 123);
    EXPECT_EQ(hal.util->persistent_data.semaphore_line, 0);
}

TEST(CheckedRegisters, RepairARegisterThatTheChipHasLost)
{
    test::RegisterMap chip(0x7F);
    test::attach_i2c(1, 0x68, chip);
    const auto device = hal.i2c_mgr->get_device(1, 0x68);
    WITH_SEMAPHORE(device->get_semaphore());
    device->set_read_flag(0x80);
    device->setup_checked_registers(2, 2);
    device->write_register(0x10, 0x01, true);
    device->write_register(0x11, 0x02, true);
    // A second write to 0x10 replaces its expected value and uses no new entry, so the two entries
    // hold 0x10 and 0x11.
    device->write_register(0x10, 0x03, true);
    device->write_register(0x12, 0x04, true); // no room
    QX_HAL::Device::checkreg failure;
    // With the frequency of 2, one call of each pair reads a register. It is the second, which is
    // why only that one takes `failure`.
    const auto check = [&] { return device->check_next_register() && device->check_next_register(failure); };

    chip.sent.clear();
    chip.fail_next = 1;
    EXPECT_TRUE(check()) << "one bad read is forgiven";

    chip[0x11] = 0x55;
    chip.sent.clear();
    EXPECT_FALSE(check());
    EXPECT_EQ(failure.regnum, 0x11);
    EXPECT_EQ(failure.value, 0x55);
    EXPECT_TRUE(check());
    EXPECT_TRUE(check());
    // 0x91 is register 0x11 with the read flag 0x80. The wrong value is read twice before 0x02 is
    // written back; the next check reads the same register again, and only then does the turn pass
    // to 0x10.
    EXPECT_EQ(chip.sent, (std::vector<test::Bytes>{{0x91}, {0x91}, {0x11, 0x02}, {0x91}, {0x90}}));
}

TEST(PWMSource, MeasuresPulses)
{
    QX_HAL::PWMSource source;
    ASSERT_TRUE(source.set_pin(5, "RSSI"));
    for (const auto width : {1000us, 2000us}) {
        test::run_for(10ms);
        test::gpio().set_level(5, true);
        test::run_for(width);
        test::gpio().set_level(5, false);
    }
    // Each reading clears itself: the last width is gone after one call, while the average of 1000
    // and 2000 is kept apart and survives until its own call.
    EXPECT_EQ(source.get_pwm_us(), 2000);
    EXPECT_EQ(source.get_pwm_us(), 0);
    EXPECT_EQ(source.get_pwm_avg_us(), 1500);
    EXPECT_EQ(source.get_pwm_avg_us(), 0);
}

TEST(PWMSource, ReportsOnceThatThereAreNoInterrupts)
{
    test::StatusTexts texts;
    test::gpio().interrupts_supported = false;
    QX_HAL::PWMSource source;
    EXPECT_FALSE(source.set_pin(5, "RSSI"));
    EXPECT_FALSE(source.set_pin(5, "RSSI"));
    // Two failed attempts on the same pin give a single message.
    EXPECT_EQ(texts.all(), std::vector<std::string>{"RSSI: Failed to attach interrupt to 5"});

    // Cut to eight bits, 282 would become 26; the untouched mode of pin 26 shows that the number
    // was not cut.
    EXPECT_FALSE(source.set_pin(256 + 26, "RSSI"));
    EXPECT_EQ(test::gpio().mode(26), -1);
}

} // namespace
