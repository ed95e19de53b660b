#pragma once

// Forced into Lua's liolib.c and lauxlib.c ahead of their own text, so that they use the virtual filesystem.

// clang-format off
#include "lprefix.h" // chooses the C library's features, so it comes first

#include <errno.h>
#include <stdio.h>
// clang-format on

#include "core/filesystem/stream.h"

#undef clearerr
#undef feof
#undef ferror
#undef fprintf
#undef getc
#undef stderr
#undef stdin
#undef stdout

#define FILE QXFS_FILE
#define stdin qxfs_stdin
#define stdout qxfs_stdout
#define stderr qxfs_stderr

#define clearerr qxfs_clearerr
#define fclose qxfs_fclose
#define feof qxfs_feof
#define ferror qxfs_ferror
#define fflush qxfs_fflush
#define fopen qxfs_fopen
#define fprintf qxfs_fprintf
#define fread qxfs_fread
#define freopen qxfs_freopen
#define fseek qxfs_fseek
#define ftell qxfs_ftell
#define fwrite qxfs_fwrite
#define getc qxfs_getc
#define ungetc qxfs_ungetc

// The sandbox withholds the functions that call these.
#define setvbuf(stream, buffer, mode, size) (errno = ENOSYS, -1)
#define tmpfile() (errno = ENOSYS, (QXFS_FILE*)NULL)
