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

/// As qxfs_fwrite, qxfs_fprintf and qxfs_fflush, except that the standard output and error go to the operator by way of
/// script_output.h, and never to the process's own, which may be a MAVLink link. Scripting thread.
size_t script_fwrite(const void* buffer, size_t size, size_t count, QXFS_FILE* stream);
int script_fprintf(QXFS_FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int script_fflush(QXFS_FILE* stream);

#ifdef __cplusplus
}
#endif
