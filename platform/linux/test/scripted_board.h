#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test {

/// Stands behind the board's system calls, and writes down what is asked of the kernel.
struct ScriptedBoard {
    /// Bus 4 is missing, so the platform's own PWM driver holds no file.
    std::set<std::string> device_files{"/dev/mem", "/dev/i2c-1", "/dev/spidev1.1", "/dev/spidev1.2"};
    std::map<std::string, std::string> text_files{{"/sys/firmware/devicetree/base/model", "Raspberry Pi 4 Model B"}};
    /// Device files that another process has locked.
    std::set<std::string> held_elsewhere;
    std::vector<std::pair<std::string, std::string>> i2c_adapters;
    unsigned failing_ioctls = 0;
    /// Makes each new thread run to its end before its creation returns.
    bool threads_finish_first = false;

    std::map<int, std::string> open_files;
    /// One line for each ioctl, such as "/dev/i2c-1 76:w[F7] 76:r6". Bytes that are read count up from 0.
    std::vector<std::string> ioctls;
    int64_t mapped_address = 0;
    std::array<uint32_t, 45> registers{};
    /// The real-time priority asked for each thread, or 0. The thread itself gets none.
    std::vector<int> thread_priorities;
    /// The value of the next byte that a transfer reads.
    uint8_t next_read_byte = 0;
};

/// Outlives a case, as the platform's own singletons do. Each case starts with the board as the process found it,
/// whatever the cases before it scripted or recorded, so that the cases pass run together as they do one at a time;
/// only the files that those singletons hold open stay open.
ScriptedBoard& board();

} // namespace test
