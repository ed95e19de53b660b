#include "platform/linux/signals.h"

#include "platform/linux/board_calls.h"
#include "platform/linux/system.h"

#include <atomic>
#include <csignal>
#include <span>
#include <sys/syscall.h>
#include <unistd.h>

namespace Linux {

namespace {

// SIGPIPE already from before main. A terminal's stop signals would halt the process with the chip still repeating its
// last pulses: the vehicle cannot be paused from a terminal, only stopped.
constexpr int IGNORED_SIGNALS[] = {SIGPIPE, SIGXFSZ, SIGTSTP, SIGTTIN, SIGTTOU};
// Handled, as their usual action would leave the thrusters driven after the process has gone.
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
// The signals whose usual action leaves the process alive: it goes on, or halts until SIGCONT. Every other signal, the
// real-time ones among them, ends it, with or without a core dump.
constexpr int NOT_ENDING_SIGNALS[] = {SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};

/// The handler needs little, but the C library's own frames on the way in are larger than its minimum.
constexpr size_t SIGNAL_STACK_BYTES = size_t{64} * 1024;

struct CrashStop {
    RCOutput_PCA9685* output = nullptr;
    GPIO_RPI::RegisterStore disable_outputs;
    SignalSafeI2CWrite all_off;
};

/// Written once, before `crash_stop_armed` is set.
CrashStop crash_stop;
std::atomic<bool> crash_stop_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void stop_outputs()
{
    if (!crash_stop_armed.load(std::memory_order_acquire)) {
        return;
    }
    crash_stop.output->stop_sending();
    // The line first: it works even when the bus is stuck.
    if (crash_stop.disable_outputs.address != nullptr) {
        board::write_register_from_signal_handler(crash_stop.disable_outputs.address, crash_stop.disable_outputs.value);
    }
    crash_stop.all_off.send();
}

/// Async-signal-safe calls only. Another thread that crashes meanwhile does the same, which does no harm.
void on_crash(int signal)
{
    stop_outputs();

    // With its usual action back, the signal waits until the handler returns and then ends the process with the usual
    // status and core dump.
    struct sigaction usual = {};
    usual.sa_handler = SIG_DFL;
    sigemptyset(&usual.sa_mask);
    sigaction(signal, &usual, nullptr);
    raise(signal);
}

alignas(16) uint8_t main_signal_stack[SIGNAL_STACK_BYTES];

void use_signal_stack(uint8_t* memory)
{
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = SIGNAL_STACK_BYTES;
    sigaltstack(&stack, nullptr);
}

/// Every signal that would end the process and is neither a crash nor ignored, SIGKILL apart: SIGTERM, SIGINT, SIGHUP
/// and their like up to SIGRTMAX. A full set from the C library holds no signal that its threads keep for themselves.
sigset_t stop_signals()
{
    sigset_t stop;
    sigfillset(&stop);
    sigdelset(&stop, SIGKILL);
    const auto leave_out = [&stop](std::span<const int> signals) {
        for (const int signal : signals) {
            sigdelset(&stop, signal);
        }
    };
    leave_out(NOT_ENDING_SIGNALS);
    leave_out(IGNORED_SIGNALS);
    leave_out(CRASH_SIGNALS);
    return stop;
}

/// The kernel's own record of a signal's action. Only its handler, which comes first on every processor that this runs
/// on, is read; the rest is copied as it stands.
struct KernelAction {
    void (*handler)(int);
    alignas(8) uint8_t rest[56];
};

/// The kernel's signal set is 64 bits wide, whatever the C library's is.
constexpr size_t KERNEL_SIGNAL_SET_BYTES = 8;

bool kernel_action(int signal, const KernelAction* action, KernelAction* old)
{
    return syscall(SYS_rt_sigaction, signal, action, old, KERNEL_SIGNAL_SET_BYTES) == 0;
}

/// The C library keeps the first of the kernel's real-time signals for its threads, refuses to set their actions, and
/// claims each only when it first needs it. Until then it has its usual action, and a sender outside would end the
/// process with the thrusters driven. Such a signal gets the very action that SIGTERM has. Should the C library claim
/// it later, its own handler, which ignores senders outside the process, takes the place of this one.
void stop_on_signals_kept_by_the_c_library()
{
    KernelAction stop{};
    if (!kernel_action(SIGTERM, nullptr, &stop)) {
        return;
    }
    sigset_t open_to_programs;
    sigfillset(&open_to_programs);
    for (int signal = 1; signal <= SIGRTMAX; signal++) {
        if (signal == SIGKILL || signal == SIGSTOP || sigismember(&open_to_programs, signal) == 1) {
            continue;
        }
        KernelAction current{};
        if (kernel_action(signal, nullptr, &current) && current.handler == SIG_DFL) {
            kernel_action(signal, &stop, nullptr);
        }
    }
}

} // namespace

void install_signal_handlers()
{
    struct sigaction stop = {};
    stop.sa_handler = [](int) { request_exit(); };
    stop.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&stop.sa_mask);
    const sigset_t stopping = stop_signals();
    for (int signal = 1; signal <= SIGRTMAX; signal++) {
        if (sigismember(&stopping, signal) == 1) {
            sigaction(signal, &stop, nullptr);
        }
    }
    stop_on_signals_kept_by_the_c_library();

    for (const int signal : IGNORED_SIGNALS) {
        std::signal(signal, SIG_IGN);
    }

    // A second fault in the handler, with its signal held back meanwhile, ends the process at once.
    struct sigaction crash = {};
    crash.sa_handler = on_crash;
    crash.sa_flags = SA_ONSTACK;
    sigemptyset(&crash.sa_mask);
    for (const int signal : CRASH_SIGNALS) {
        sigaddset(&crash.sa_mask, signal);
    }
    use_signal_stack(main_signal_stack);
    for (const int signal : CRASH_SIGNALS) {
        sigaction(signal, &crash, nullptr);
    }
}

void arm_crash_stop(RCOutput_PCA9685& output, GPIO_RPI::RegisterStore disable_outputs, SignalSafeI2CWrite all_off)
{
    crash_stop = {.output = &output, .disable_outputs = disable_outputs, .all_off = all_off};
    crash_stop_armed.store(true, std::memory_order_release);
}

SignalStack::SignalStack() : _memory(new uint8_t[SIGNAL_STACK_BYTES])
{
    use_signal_stack(_memory.get());
}

SignalStack::~SignalStack()
{
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
}

} // namespace Linux
