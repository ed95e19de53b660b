#pragma once

#include <cstddef>
#include <sys/types.h>

namespace Linux {

/// Opens /dev/null on each of standard input, output and error that the process was started without (`<&- >&- 2>&-`).
/// Left closed, each would be taken by the next file that the process opens (its storage folder, a link's socket, on
/// the Pi a bus or the GPIO memory), and every line printed would be written there. Before anything opens a file.
void hold_closed_standard_streams();

/// Makes every read and write of standard input, output and error refuse at once what cannot be done at once, whatever
/// kind of file each is and whatever another process does to its flags.
///
/// The descriptors that the process is started with share one open file with whoever started it, and with it the
/// file's flags: bash clears O_NONBLOCK on a terminal whenever it takes it back, as at `fg`, and any parent may do the
/// same to a pipe it shares. Any read or write would then wait for the pilot's typing, for a terminal that is not being
/// read (Ctrl-S, a stalled remote session) or for a pipe's reader that has stopped (`| tee` on a stopped terminal, a
/// pager), and the serial thread with it, so every link would fall silent. A terminal, a pipe or a FIFO is therefore
/// opened again, as a file of the process's own with the flag set, in the place of the shared one. A socket cannot be
/// opened again: it is given the flag on its shared file, and the console, its text and the stdio streams reach it with
/// a flag of each call's own (`read_standard`, `write_standard`); any other write of it relies on the flag. A regular
/// file or a device such as /dev/null is left as it is: its writes do not wait on another process. Before anything else
/// prints, and before any thread starts.
void own_standard_streams();

/// Reads descriptor `fd`, one of the standard streams, without waiting even on a socket whose flags were changed.
ssize_t read_standard(int fd, void* buffer, size_t length);

/// Writes descriptor `fd`, one of the standard streams, without waiting even on a socket whose flags were changed,
/// and without SIGPIPE.
ssize_t write_standard(int fd, const void* buffer, size_t length);

} // namespace Linux
