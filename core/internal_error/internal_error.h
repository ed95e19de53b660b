#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

/// Counts faults in the software itself. Any recorded fault makes the heartbeat critical and blocks arming.
/// Every operation may be used from any thread.
class QX_InternalError {
public:
    /// The bits are logged and sent to the ground station: never renumber them.
    enum class error_t : uint32_t {
        mapfailure = 1U << 0,
        miss_struct = 1U << 1,
        write_mssfmt = 1U << 2,
        many_deletes = 1U << 3,
        bad_getfile = 1U << 4,
        panic = 1U << 5,
        flush_no_sem = 1U << 6,
        bad_curr_blk = 1U << 7,
        blkcnt_bad = 1U << 8,
        dq_failure = 1U << 9,
        cnstring_nan = 1U << 10,
        watchdog_rst = 1U << 11,
        iomcu_reset = 1U << 12,
        iomcu_fail = 1U << 13,
        spi_fail = 1U << 14,
        main_loop_stk = 1U << 15,
        gcs_bad_link = 1U << 16,
        bitmask_range = 1U << 17,
        gcs_offset = 1U << 18,
        i2c_isr = 1U << 19,
        flow_of_ctrl = 1U << 20,
        sfs_recursion = 1U << 21,
        bad_rotation = 1U << 22,
        stack_ovrflw = 1U << 23,
        imu_reset = 1U << 24,
        gpio_isr = 1U << 25,
        mem_guard = 1U << 26,
        dma_fail = 1U << 27,
        params_restored = 1U << 28,
        invalid_arguments = 1U << 29,
    };

    /// Records a fault and returns. QX_INTERNAL_ERROR supplies the source line.
    void error(error_t code, uint16_t line);

    /// Writes the names of the recorded faults, separated by commas and cut to fit `size`.
    void errors_as_string(char* buffer, size_t size) const;

    /// One error_t bit for each kind of fault seen since start-up.
    uint32_t errors() const { return _errors.load(std::memory_order_relaxed); }
    bool has(error_t code) const { return (errors() & static_cast<uint32_t>(code)) != 0; }
    uint32_t count() const { return _count.load(std::memory_order_relaxed); }
    uint16_t last_error_line() const { return _last_line.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> _errors{0};
    std::atomic<uint32_t> _count{0};
    std::atomic<uint16_t> _last_line{0};
};

namespace QX {
QX_InternalError& internalerror();
}

/// Records a fault at this source line: `QX_INTERNAL_ERROR(flow_of_ctrl);`
#define QX_INTERNAL_ERROR(code) QX::internalerror().error(QX_InternalError::error_t::code, __LINE__)
