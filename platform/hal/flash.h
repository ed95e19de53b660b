#pragma once

#include <cstdint>

namespace QX_HAL {

/// The processor's own flash memory.
class Flash {
public:
    virtual ~Flash() = default;

    virtual uint32_t getpageaddr(uint32_t page) = 0;
    virtual uint32_t getpagesize(uint32_t page) = 0;
    virtual uint32_t getnumpages() = 0;
    virtual bool erasepage(uint32_t page) = 0;
    virtual bool write(uint32_t address, const void* data, uint32_t length) = 0;
    virtual void keep_unlocked(bool unlocked) = 0;
    virtual bool ispageerased(uint32_t page) = 0;
};

} // namespace QX_HAL
