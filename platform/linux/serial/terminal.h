#pragma once

namespace Linux {

/// Gives each of standard input, output and error that is a terminal an open file of its own, which never blocks.
///
/// The descriptors that the process is started with share one open file with the shell, and with it the file's flags:
/// bash clears O_NONBLOCK on it whenever it takes the terminal back, as at `fg`. Any read or write of the terminal, by
/// the console or by whatever prints, would then wait for the pilot's typing or for a terminal that is not being read
/// (Ctrl-S, a stalled remote session), and the serial thread with it, so every link would fall silent. On a file of
/// its own the flag is the process's alone: what the terminal does not take at once is refused, and the port keeps it
/// or the text is dropped. Before anything else prints, and before any thread starts.
void own_standard_terminals();

} // namespace Linux
