#pragma once

namespace sim {

/// Opens the control port and the serial peers' terminals that the environment asks for, and serves them from a thread
/// until the process ends. Only the first call does anything.
void start_services();

} // namespace sim
