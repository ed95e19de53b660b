#pragma once

namespace Linux {

/// Opens a device file of the board, and holds it for this vehicle alone: two vehicles on one board would both drive
/// its thrusters. A file that another process holds is closed again, and -1 is returned with errno EBUSY.
///
/// Before the start has looked (`refuse_a_board_in_use`), as while the drivers are built, the first such file is noted
/// for it. After that each caller is told once, through its `said` flag, on standard error.
int open_board_device(const char* path, int flags, bool& said);

/// Ends the start, before anything is driven, when a device file opened so far is held by another process.
void refuse_a_board_in_use();

} // namespace Linux
