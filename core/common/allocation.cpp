// The program's allocator: memory starts as zeros. The nothrow forms give null when memory runs out, for the callers
// that can do without. The ordinary forms never give null, since the standard library and every plain `new` take what
// they give for memory: they end the program in order instead, outputs first, as a failed thread start does.

#include "platform/hal/system.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void* zeroed(std::size_t size) noexcept
{
    return std::calloc(size > 0 ? size : 1, 1);
}

void* zeroed(std::size_t size, std::align_val_t alignment) noexcept
{
    size = size > 0 ? size : 1;
    const auto bytes = static_cast<std::size_t>(alignment);
    void* memory = nullptr;
    if (posix_memalign(&memory, bytes < sizeof(void*) ? sizeof(void*) : bytes, size) != 0) {
        return nullptr;
    }
    return std::memset(memory, 0, size);
}

/// The panic allocates nothing, so it may end an allocation that failed on any thread.
template <typename... Alignment>
void* zeroed_or_end(std::size_t size, Alignment... alignment)
{
    void* const memory = zeroed(size, alignment...);
    if (memory == nullptr) {
        QX_HAL::panic("Out of memory");
    }
    return memory;
}

} // namespace

// The written behaviour gives null from these forms too, which a container goes on to write through.
void* operator new(std::size_t size)
{
    return zeroed_or_end(size);
}

void* operator new[](std::size_t size)
{
    return zeroed_or_end(size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    return zeroed_or_end(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return zeroed_or_end(size, alignment);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return zeroed(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return zeroed(size);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return zeroed(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return zeroed(size, alignment);
}

void operator delete(void* pointer) noexcept
{
    std::free(pointer);
}

void operator delete[](void* pointer) noexcept
{
    std::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept
{
    std::free(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept
{
    std::free(pointer);
}

void operator delete(void* pointer, std::align_val_t) noexcept
{
    std::free(pointer);
}

void operator delete[](void* pointer, std::align_val_t) noexcept
{
    std::free(pointer);
}

void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept
{
    std::free(pointer);
}

void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept
{
    std::free(pointer);
}
