#pragma once

// Forced into Lua's liolib.c in place of file_calls.h: the io library opens only what file transfer may open, and its
// standard output and error never reach a MAVLink port. The manager's own loading of script files, in lauxlib.c, is
// left as it is.

#include "scripting/lua/file_calls.h"
#include "scripting/script_files.h"

#undef fopen
#undef fwrite
#undef fprintf
#undef fflush
#define fopen script_fopen
#define fwrite script_fwrite
#define fprintf script_fprintf
#define fflush script_fflush
