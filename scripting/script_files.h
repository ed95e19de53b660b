#pragma once

// The files that a script's io library may open. Valid as C and as C++.

#include "core/filesystem/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/// As qxfs_fopen, for the generated files and the host files that file transfer reaches too: a script, and above all a
/// line of the console, could otherwise open what the link is refused. Elsewhere null, with errno EACCES. Scripting
/// thread.
QXFS_FILE* script_fopen(const char* path, const char* mode);

#ifdef __cplusplus
}
#endif
