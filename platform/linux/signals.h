#pragma once

#include "platform/linux/bus/i2c.h"
#include "platform/linux/drivers/gpio_rpi.h"
#include "platform/linux/drivers/pca9685.h"

namespace Linux {

/// No signal may end the process while the PWM chip goes on repeating the last pulses:
/// - SIGPIPE and SIGXFSZ are ignored, so that a peer that has gone or a file at its size limit is a failed write;
/// - a crash signal stops the outputs, and then ends the process as it would have without a handler;
/// - every other signal whose usual action would end the process asks the main loop to end, which stops the outputs and
///   saves everything: SIGTERM, SIGINT, SIGHUP (the terminal that started it has closed) and the rest, the real-time
///   signals included, and those among them that the C library keeps for itself but has not yet claimed.
/// A signal that the process was started with ignored, as SIGHUP under nohup, stays ignored, but for SIGTERM, a service
/// manager's stop, which always stops the vehicle in order; a crash signal so started is ignored only when another
/// process sends it, since a fault ends the process whatever its action.
/// Call on the main thread, which also gets its stack for the crash handler, before anything else sets an action.
void install_signal_handlers();

/// Once the outputs are off and everything is saved: when a signal other than SIGTERM, SIGINT or SIGHUP asked the
/// vehicle to stop, ends the process as that signal would have ended it without a handler, core dump and all, so that
/// a service manager sees a failure. Returns otherwise, for an exit with status 0.
void end_as_a_stray_stop_signal_would();

/// From now on a crash stops the outputs: the output-enable line goes to disabled with one register store, then one
/// I2C write turns every channel fully off, and the driver sends nothing more.
void arm_crash_stop(RCOutput_PCA9685& output, GPIO_RPI::RegisterStore disable_outputs, SignalSafeI2CWrite all_off);

/// Stops the outputs as a crash does, for a panic: it may come on a thread that holds a bus or the board, as an
/// allocation inside a transfer does, where the driver's own shut-down would wait for ever. False, doing nothing, until
/// the crash stop is armed.
bool stop_outputs_at_once();

} // namespace Linux
