#pragma once

// Included by lua.h, as LUA_USER_H. Valid as C and as C++.
//
// A library function that calls back into a script, as string.gsub does, keeps a string buffer on the C stack at every
// level. With these limits the deepest nesting takes half of the scripting thread's stack, and fits under ASan too.

#undef LUAL_BUFFERSIZE
#define LUAL_BUFFERSIZE 1024

// Also bounds how deeply blocks and expressions nest in a script's source.
#define LUAI_MAXCCALLS 56
