#include "platform/linux/signals.h"

#include "platform/linux/board_calls.h"
#include "platform/linux/system.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
/// The stops that someone meant: a service manager's, Ctrl-C, and the terminal that started the vehicle closing.
constexpr int WANTED_STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
/// A service manager's stop, and its only one before SIGKILL, which would leave the PWM chip driving: it is handled
/// even when the process was started with it ignored.
constexpr int SERVICE_STOP_SIGNAL = SIGTERM;
/// A shell's status for a process that a signal ended.
constexpr int SIGNALLED_STATUS_BASE = 128;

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

/// The first signal that asked the vehicle to stop, or 0.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

/// The crash signals that the process was started with ignored, written before their handler is installed.
sigset_t crash_signals_ignored_at_start;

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

void on_stop(int signal)
{
    int none = 0;
    stop_signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
    request_exit();
}

/// Whether the signal came from another process, and not from a fault or from this process itself, as from abort().
bool sent_from_outside(const siginfo_t* info)
{
    return info->si_code <= 0 && info->si_pid != getpid();
}

/// Async-signal-safe calls only. Another thread that crashes meanwhile does the same, which does no harm.
void on_crash(int signal, siginfo_t* info, void* /*context*/)
{
    // Sent by another process, a crash signal that the process was started with ignored stays ignored. A fault ends
    // the process whatever its action, so the handler stays, to stop the outputs first.
    if (sigismember(&crash_signals_ignored_at_start, signal) == 1 && sent_from_outside(info)) {
        return;
    }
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

bool ignored_now(int signal)
{
    KernelAction current{};
    return kernel_action(signal, nullptr, &current) && current.handler == SIG_IGN;
}

/// The C library keeps the first of the kernel's real-time signals for its threads, refuses to set their actions, and
/// claims each only when it first needs it. Until then it has its usual action, and a sender outside would end the
/// process with the thrusters driven. Such a signal gets the very action that `stop_example` has, a signal that stops
/// the vehicle. Should the C library claim it later, its own handler, which ignores senders outside the process, takes
/// the place of this one.
void stop_on_signals_kept_by_the_c_library(int stop_example)
{
    KernelAction stop{};
    if (!kernel_action(stop_example, nullptr, &stop)) {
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

/// A parent that forgets its own mask passes it on, and a signal that the process starts with blocked would wait
/// unseen: the service manager's SIGTERM, and after it SIGKILL, would end the vehicle with the thrusters driven. Every
/// signal that the vehicle handles is let through, for this thread and every thread started from it.
void let_handled_signals_through()
{
    uint64_t handled = 0;
    for (int signal = 1; signal <= SIGRTMAX; signal++) {
        KernelAction current{};
        if (kernel_action(signal, nullptr, &current) && current.handler != SIG_DFL && current.handler != SIG_IGN) {
            handled |= uint64_t{1} << (signal - 1);
        }
    }
    syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &handled, nullptr, KERNEL_SIGNAL_SET_BYTES);
}

} // namespace

void install_signal_handlers()
{
    // A signal that the process was started with ignored stays so, as SIGHUP under nohup: the pilot's session may
    // drop in the middle of a dive. The service manager's stop is the exception: its next word is SIGKILL.
    struct sigaction stop = {};
    stop.sa_handler = on_stop;
    stop.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&stop.sa_mask);
    const sigset_t stopping = stop_signals();
    int stop_example = 0;
    for (int signal = 1; signal <= SIGRTMAX; signal++) {
        const bool kept_ignored = signal != SERVICE_STOP_SIGNAL && ignored_now(signal);
        if (sigismember(&stopping, signal) == 1 && !kept_ignored && sigaction(signal, &stop, nullptr) == 0) {
            stop_example = stop_example != 0 ? stop_example : signal;
        }
    }
    if (stop_example != 0) {
        stop_on_signals_kept_by_the_c_library(stop_example);
    }

    for (const int signal : IGNORED_SIGNALS) {
        std::signal(signal, SIG_IGN);
    }

    // A second fault in the handler, with its signal held back meanwhile, ends the process at once.
    struct sigaction crash = {};
    crash.sa_sigaction = on_crash;
    crash.sa_flags = SA_ONSTACK | SA_SIGINFO;
    sigemptyset(&crash.sa_mask);
    sigemptyset(&crash_signals_ignored_at_start);
    for (const int signal : CRASH_SIGNALS) {
        sigaddset(&crash.sa_mask, signal);
        if (ignored_now(signal)) {
            sigaddset(&crash_signals_ignored_at_start, signal);
        }
    }
    use_signal_stack(main_signal_stack);
    for (const int signal : CRASH_SIGNALS) {
        sigaction(signal, &crash, nullptr);
    }
    let_handled_signals_through();
}

// The process ends as the signal would have ended it, not with status 0, so that a service manager restarts a vehicle
// that nobody meant to stop.
void end_as_a_stray_stop_signal_would()
{
    const int signal = stop_signal.load(std::memory_order_relaxed);
    if (signal == 0 || std::ranges::count(WANTED_STOP_SIGNALS, signal) > 0) {
        return;
    }
    fflush(stdout);
    // All zeros is the usual action, and is accepted also for the signals whose actions the C library keeps.
    const KernelAction usual{};
    kernel_action(signal, &usual, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    syscall(SYS_tgkill, getpid(), gettid(), signal);
    // Only a signal whose usual action leaves the process alive comes back here.
    exit_now(SIGNALLED_STATUS_BASE + signal);
}

void arm_crash_stop(RCOutput_PCA9685& output, GPIO_RPI::RegisterStore disable_outputs, SignalSafeI2CWrite all_off)
{
    crash_stop = {.output = &output, .disable_outputs = disable_outputs, .all_off = all_off};
    crash_stop_armed.store(true, std::memory_order_release);
}

bool stop_outputs_at_once()
{
    if (!crash_stop_armed.load(std::memory_order_acquire)) {
        return false;
    }
    stop_outputs();
    return true;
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
