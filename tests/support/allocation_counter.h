#pragma once

#include <cstddef>

namespace test {

/// How often the vehicle's main thread has asked the heap for memory in a Dive's passes, by `new` or through the C
/// library. To see who asks, break on `test::count_allocation` in a debugger. Link `allocation_counter`.
size_t main_thread_allocations();

} // namespace test
