/*
 * Implements the parts of `Util` that need no particular platform: bounded formatting, the armed
 * state and memory. The limited heap is a small `Heap` record that counts bytes, while the blocks
 * come from the ordinary allocator, each behind a header that remembers its size.
 */
#include "platform/hal/util.h"

#include "platform/hal/format.h"
#include "platform/hal/system.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace QX_HAL {

namespace {

struct Heap {
    size_t limit = 0;
    size_t used = 0; ///< as requested, without the headers
};

/// Padded so that the block behind it is aligned for any type.
struct alignas(std::max_align_t) BlockHeader {
    size_t size = 0;
};

} // namespace

int Util::snprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

int Util::vsnprintf(char* buffer, size_t size, const char* format, va_list args)
{
    // Keeps one byte for the terminator; a size of 0 must not wrap round to SIZE_MAX.
    BufferPrinter printer(buffer, size == 0 ? 0 : size - 1);
    print_vprintf(&printer, format, args);
    if (size > 0) {
        buffer[std::min(printer.length(), size - 1)] = '\0';
    }
    return static_cast<int>(printer.length());
}

void Util::set_soft_armed(bool armed)
{
    if (armed == _soft_armed) {
        return;
    }
    _soft_armed = armed;
    _last_armed_change_ms = millis();
    // After a watchdog reset the stored flag keeps its earlier value, because `was_watchdog_armed`
    // still reads it.
    if (!was_watchdog_reset()) {
        persistent_data.armed = armed;
    }
}

void* Util::malloc_type(size_t size, Memory_Type /*type*/)
{
    return calloc(1, size);
}

void Util::free_type(void* pointer, size_t /*size*/, Memory_Type /*type*/)
{
    free(pointer);
}

void* Util::std_realloc(void* pointer, size_t size)
{
    return realloc(pointer, size);
}

void* Util::allocate_heap_memory(size_t size)
{
    auto* heap = static_cast<Heap*>(malloc(sizeof(Heap)));
    if (heap != nullptr) {
        *heap = {.limit = size};
    }
    return heap;
}

void* Util::heap_realloc(void* handle, void* pointer, size_t new_size)
{
    if (handle == nullptr) {
        return nullptr;
    }
    Heap& heap = *static_cast<Heap*>(handle);
    BlockHeader* const old_block = pointer == nullptr ? nullptr : static_cast<BlockHeader*>(pointer) - 1;
    // Leaves out the block being resized: with 100 bytes used and an old block of 60, others hold
    // 40.
    const size_t used_by_others = heap.used - (old_block == nullptr ? 0 : old_block->size);
    // Subtracting from the limit cannot wrap, since `used` never exceeds it, whereas adding
    // `new_size` could.
    if (new_size > heap.limit - used_by_others || new_size > SIZE_MAX - sizeof(BlockHeader)) {
        return nullptr;
    }
    if (new_size == 0) {
        free(old_block);
        heap.used = used_by_others;
        return nullptr;
    }
    auto* const block = static_cast<BlockHeader*>(realloc(old_block, sizeof(BlockHeader) + new_size));
    if (block == nullptr) {
        return nullptr;
    }
    // The books change only after success, so a failed realloc leaves block and count as they
    // were.
    block->size = new_size;
    heap.used = used_by_others + new_size;
    return block + 1;
}

} // namespace QX_HAL
