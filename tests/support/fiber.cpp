// The fortified longjmp refuses to jump to another stack.
#undef _FORTIFY_SOURCE

#include "tests/support/fiber.h"

#include <setjmp.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>

#ifndef __has_feature
#define __has_feature(feature) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#define FIBER_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#elif defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
#define FIBER_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

namespace test {
namespace {

constexpr size_t STACK_SIZE = 1024 * 1024;
constexpr size_t GUARD_SIZE = 64 * 1024;

// The two ends of the switch in progress. They are globals because the code that completes a
// switch runs on another stack, where the locals of the switch_to() that began it are out of
// reach.
Fiber* leaving = nullptr;
Fiber* arriving = nullptr;

} // namespace

struct Fiber::Context {
    ucontext_t full{};
    jmp_buf registers{};
    // False while only `full` is usable, as makecontext left it; `registers` is first filled when
    // the fiber switches away.
    bool has_run = false;
};

// Stands for the stack that is already running, so it counts as having run and owns no mapping.
Fiber::Fiber() : _context(new Context{.has_run = true})
{
#ifdef FIBER_TSAN
    _sanitizer_state = __tsan_get_current_fiber();
#endif
}

Fiber::Fiber(Entry entry) : _context(new Context), _entry(entry), _stack_size(STACK_SIZE)
{
    _mapping = mmap(nullptr, GUARD_SIZE + STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Stacks grow downwards here, so the guard lies at the low end and an overflow faults instead
    // of overwriting other memory.
    if (_mapping == MAP_FAILED || mprotect(_mapping, GUARD_SIZE, PROT_NONE) != 0 || getcontext(&_context->full) != 0) {
        std::perror("fiber");
        std::abort();
    }
    char* const stack = static_cast<char*>(_mapping) + GUARD_SIZE;
    _stack_bottom = stack;
    _context->full.uc_stack.ss_sp = stack;
    _context->full.uc_stack.ss_size = STACK_SIZE;
    makecontext(&_context->full, start, 0);
#ifdef FIBER_ASAN
    // Lets the leak checker find pointers that are held only on a suspended fiber's stack.
    __lsan_register_root_region(_stack_bottom, _stack_size);
#endif
#ifdef FIBER_TSAN
    _sanitizer_state = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber()
{
    if (_mapping != nullptr) {
#ifdef FIBER_ASAN
        __lsan_unregister_root_region(_stack_bottom, _stack_size);
        // Frames abandoned on the stack leave poisoned shadow memory, which a later mapping at
        // this address would inherit.
        __asan_unpoison_memory_region(_stack_bottom, _stack_size);
#endif
#ifdef FIBER_TSAN
        __tsan_destroy_fiber(_sanitizer_state);
#endif
        munmap(_mapping, GUARD_SIZE + STACK_SIZE);
    }
    delete _context;
}

void Fiber::start()
{
    Fiber& self = *arriving;
    self._context->has_run = true;
    self.finish_switch();
    self._entry();
    // An entry must not return: no successor context is set, so returning from here would end the
    // whole thread.
    std::abort();
}

void Fiber::switch_to(Fiber& next)
{
    leaving = this;
    arriving = &next;
#if defined(FIBER_ASAN) || defined(FIBER_TSAN)
    // The sanitizers intercept longjmp and swapcontext, and misjudge both; this pair they leave alone.
    volatile bool resumed = false;
    getcontext(&_context->full);
    // getcontext returns a second time when this fiber is resumed. The flag, volatile so that it
    // is read from the stack again, is then true and execution falls through to finish_switch().
    if (!resumed) {
        resumed = true;
        ucontext_t* const target = &next._context->full;
#ifdef FIBER_ASAN
        __sanitizer_start_switch_fiber(&_sanitizer_state, next._stack_bottom, next._stack_size);
#else
        __tsan_switch_to_fiber(next._sanitizer_state, 0);
#endif
        setcontext(target);
    }
#else
    // setcontext makes a system call for the signal mask, which would cost more than the vehicle's own work.
    if (_setjmp(_context->registers) == 0) {
        if (next._context->has_run) {
            _longjmp(next._context->registers, 1);
        }
        setcontext(&next._context->full);
    }
#endif
    // Reached only once something switches back to this fiber, and `leaving` then names that
    // fiber, not this one.
    finish_switch();
}

void Fiber::finish_switch()
{
#ifdef FIBER_ASAN
    // Also records the stack bounds of the fiber just left, which is how the one made without an
    // entry gets its own.
    __sanitizer_finish_switch_fiber(_sanitizer_state, &leaving->_stack_bottom, &leaving->_stack_size);
#endif
}

} // namespace test
