#pragma once

// Unbuffered C streams over the virtual filesystem, for the script interpreter. Valid as C and as C++.
// Each function behaves as its namesake in <stdio.h>; a null or closed stream fails with EBADF.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QXFS_FILE QXFS_FILE;

/// Never to be closed. All three read as empty, because the process's own input may be a MAVLink link.
extern QXFS_FILE* const qxfs_stdin;
extern QXFS_FILE* const qxfs_stdout;
extern QXFS_FILE* const qxfs_stderr;

/// The modes are "r", "r+", "w", "w+" and "a", each with an optional "b".
QXFS_FILE* qxfs_fopen(const char* path, const char* mode);
/// On failure the stream is closed and released.
QXFS_FILE* qxfs_freopen(const char* path, const char* mode, QXFS_FILE* stream);
int qxfs_fclose(QXFS_FILE* stream);

size_t qxfs_fread(void* buffer, size_t size, size_t count, QXFS_FILE* stream);
size_t qxfs_fwrite(const void* buffer, size_t size, size_t count, QXFS_FILE* stream);
int qxfs_fprintf(QXFS_FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Waits until the data is on the disk.
int qxfs_fflush(QXFS_FILE* stream);
int qxfs_getc(QXFS_FILE* stream);
int qxfs_ungetc(int character, QXFS_FILE* stream);

int qxfs_fseek(QXFS_FILE* stream, long offset, int whence);
long qxfs_ftell(QXFS_FILE* stream);

int qxfs_feof(QXFS_FILE* stream);
int qxfs_ferror(QXFS_FILE* stream);
void qxfs_clearerr(QXFS_FILE* stream);

#ifdef __cplusplus
}
#endif
