#pragma once
// SIGINT, SIGTERM and SIGHUP in the middle of a command: the progress line is
// erased, a named temporary file is removed, and the process ends by the same
// signal, so that a shell sees 130, 143 or 129. Everything the handler touches
// is set up beforehand; it only writes, unlinks and re-raises.
namespace oru::interrupt {

// Installs the handlers, leaving alone a signal that was ignored at start
// (a command started under nohup keeps ignoring SIGHUP).
void install();

// Whether a progress frame is on the screen of standard error.
void set_line_drawn(bool drawn);

// The named temporary file to remove on a signal; null for none. At most one
// at a time: media are saved one after another.
void set_temp_file(const char* path);

}  // namespace oru::interrupt
