/*
 * Keeps one registry of software faults and copies each report into the HAL's persistent data.
 * error() merges the fault's bit into a mask, raises the count and stores the line.
 * errors_as_string() reads the mask back and finds each name by its bit position.
 */
#include "core/internal_error/internal_error.h"

#include <iterator>

#include "platform/hal/hal.h"
#include "platform/hal/util.h"

namespace {

/// In bit order.
constexpr const char* ERROR_NAMES[] = {
    "mapfailure",   "miss_struct",  "write_mssfmt", "many_deletes",  "bad_getfile",     "panic",
    "flush_no_sem", "bad_curr_blk", "blkcnt_bad",   "dq_failure",    "cnstring_nan",    "watchdog_rst",
    "iomcu_reset",  "iomcu_fail",   "spi_fail",     "main_loop_stk", "gcs_bad_link",    "bitmask_range",
    "gcs_offset",   "i2c_isr",      "flow_of_ctrl", "sfs_recursion", "bad_rotation",    "stack_ovrflw",
    "imu_reset",    "gpio_isr",     "mem_guard",    "dma_fail",      "params_restored", "invalid arguments",
};
// There are 30 names, so the last belongs to bit 29. A name dropped from the list stops the build,
// but two swapped names would not.
static_assert(1U << (std::size(ERROR_NAMES) - 1) ==
              static_cast<uint32_t>(QX_InternalError::error_t::invalid_arguments));

// Initialised at compile time, so constructors of other static objects can already report faults.
constinit QX_InternalError registry;

} // namespace

void QX_InternalError::error(error_t code, uint16_t line)
{
    _errors |= static_cast<uint32_t>(code);
    // Keeps the value of this very increment, which another thread cannot change before it is
    // copied below.
    const uint32_t count = ++_count;
    _last_line = line;

    QX_HAL::Util::PersistentData& persistent = hal.util->persistent_data;
    persistent.internal_errors |= static_cast<uint32_t>(code);
    persistent.internal_error_count = static_cast<uint16_t>(count);
    persistent.internal_error_last_line = line;
}

void QX_InternalError::errors_as_string(char* buffer, size_t size) const
{
    // Leaves an empty string when no fault is recorded, and writes nothing to a buffer of size 0.
    if (size > 0) {
        buffer[0] = '\0';
    }
    const uint32_t mask = errors();
    size_t length = 0;
    // Stopping once length reaches size keeps size - length below from wrapping to a huge value.
    for (size_t bit = 0; bit < std::size(ERROR_NAMES) && length < size; ++bit) {
        if ((mask >> bit & 1U) != 0) {
            length +=
                QX_HAL::Util::snprintf(buffer + length, size - length, "%s%s", length > 0 ? "," : "", ERROR_NAMES[bit]);
        }
    }
}

QX_InternalError& QX::internalerror()
{
    return registry;
}
