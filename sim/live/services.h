#pragma once

namespace sim {

/// Opens the control port and the serial peers' terminals that the environment asks for, and serves them from a thread
/// until the process ends. Once the vehicle's setup has returned, or when it stops in order, it creates the file that
/// KELVRIN_SIM_READY names, if any. Only the first call does anything, on the main thread at start-up.
void start_services();

} // namespace sim
