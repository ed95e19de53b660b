/*
 * Counts the heap requests made while the current worker is the main thread. With a sanitizer, a
 * hook installed before `main` reports each allocation; otherwise `malloc`, `calloc` and `realloc`
 * are defined here and pass the request on to glibc. Either way `note_request` decides whether it
 * counts.
 */
#include "tests/support/allocation_counter.h"

#include "tests/support/worker.h"

#ifndef __has_feature
#define __has_feature(feature) 0
#endif

namespace test {
namespace {

size_t allocations = 0;

} // namespace

// Kept out of line so that a breakpoint here stops at every counted request, with the requester on
// the call stack.
[[gnu::noinline]] void count_allocation()
{
    allocations++;
}

static void note_request()
{
    if (current_worker() == Worker::MAIN_THREAD) {
        count_allocation();
    }
}

size_t main_thread_allocations()
{
    return allocations;
}

} // namespace test

extern "C" {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || __has_feature(address_sanitizer) ||               \
    __has_feature(thread_sanitizer)

// A sanitizer has a heap of its own, and reports its use.
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                              void (*on_free)(const volatile void*));

[[gnu::constructor]] static void install_hooks()
{
    __sanitizer_install_malloc_and_free_hooks([](const volatile void*, size_t) { test::note_request(); },
                                              [](const volatile void*) {});
}

#else

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);

// `free` needs no counterpart, since the blocks still come from glibc's own heap.
void* malloc(size_t size) noexcept
{
    test::note_request();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept
{
    test::note_request();
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept
{
    test::note_request();
    return __libc_realloc(block, size);
}

#endif
}
