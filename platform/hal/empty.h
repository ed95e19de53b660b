#pragma once

#include "platform/hal/flash.h"
#include "platform/hal/optical_flow.h"

namespace QX_HAL {

/// A signal processor. No platform has one, so it has no operations.
class DSP {};

} // namespace QX_HAL

/// Drivers for hardware that a platform does not have.
namespace Empty {

class OpticalFlow final : public QX_HAL::OpticalFlow {
public:
    void init() override {}
    bool read(Data_Frame& /*frame*/) override { return false; }
    void push_gyro(float /*x*/, float /*y*/, float /*dt_s*/) override {}
    void push_gyro_bias(float /*x*/, float /*y*/) override {}
};

class Flash final : public QX_HAL::Flash {
public:
    uint32_t getpageaddr(uint32_t /*page*/) override { return 0; }
    uint32_t getpagesize(uint32_t /*page*/) override { return 0; }
    uint32_t getnumpages() override { return 0; }
    bool erasepage(uint32_t /*page*/) override { return false; }
    bool write(uint32_t /*address*/, const void* /*data*/, uint32_t /*length*/) override { return false; }
    void keep_unlocked(bool /*unlocked*/) override {}
    bool ispageerased(uint32_t /*page*/) override { return false; }
};

} // namespace Empty
