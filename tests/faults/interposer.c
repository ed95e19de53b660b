// Makes the calls of a running program to the system fail as a board's do, one kind of call at a time, under the
// control of a small file that another process writes while the program runs.
//
// Preloaded (LD_PRELOAD) into the program, with KELVRIN_FAULTS naming the control file: a `struct rule` that the test
// maps and changes at will. While the rule is armed, the calls of its kind that match its path and thread patterns
// fail with its error: all of them, or `count` of them after `after` have passed. The interposer counts what it saw
// and what it failed, in the same file, so the test knows that a fault was met and did not merely stand by.
//
// Nothing here allocates, and the allocation wrappers call the C library's own allocator directly, so that looking up
// the real functions cannot come back into them.

// Both the plain and the 64-bit names are wrapped, so that a caller built either way meets the failure.
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

// The layout of the control file, which tests/faults/trial.py writes with the same offsets (little-endian).
struct rule {
    uint32_t magic;   // RULE_MAGIC once the file is a control file
    uint32_t armed;   // 0: no call fails; 1: the rule below holds. Written last, after the rest.
    char call[16];    // the kind of call: "open", "read", "write", "fsync", "rename", "readdir", "opendir", ...
    int32_t error;    // the errno that a failed call gives
    uint32_t after;   // matching calls that pass before the first one fails
    uint32_t count;   // matching calls that fail after those; 0 for every one while armed
    char path[128];   // a pattern (fnmatch) of the path, or of the file that a descriptor is open on; empty for any
    char thread[16];  // a pattern of the calling thread's name; empty for any
    uint64_t matched; // written here: the matching calls seen while armed
    uint64_t failed;  // written here: the calls that were made to fail
};

enum { RULE_MAGIC = 0x544c4641 }; // "AFLT"

_Static_assert(sizeof(struct rule) == 200, "the control file's layout is shared with the trial");

static struct rule* rule_in_force;

static void map_the_control_file(void)
{
    const char* const path = getenv("KELVRIN_FAULTS");
    if (path == NULL || *path == '\0') {
        return;
    }
    // Through the system call itself, since open is one of the calls that this file wraps.
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    void* const mapped = mmap(NULL, sizeof(struct rule), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    syscall(SYS_close, fd);
    if (mapped != MAP_FAILED && ((struct rule*)mapped)->magic == RULE_MAGIC) {
        rule_in_force = mapped;
    }
}

__attribute__((constructor)) static void start(void)
{
    map_the_control_file();
}

static int thread_matches(const struct rule* rule)
{
    if (rule->thread[0] == '\0') {
        return 1;
    }
    char name[17] = {0};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    char pattern[sizeof rule->thread + 1] = {0};
    memcpy(pattern, rule->thread, sizeof rule->thread);
    return fnmatch(pattern, name, 0) == 0;
}

static int path_matches(const struct rule* rule, const char* path)
{
    if (rule->path[0] == '\0') {
        return 1;
    }
    if (path == NULL) {
        return 0;
    }
    char pattern[sizeof rule->path + 1] = {0};
    memcpy(pattern, rule->path, sizeof rule->path);
    return fnmatch(pattern, path, 0) == 0;
}

static int fd_matches(const struct rule* rule, int fd)
{
    if (rule->path[0] == '\0') {
        return 1;
    }
    char link[40];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) {
        return 0;
    }
    target[length] = '\0';
    return path_matches(rule, target);
}

// Whether this call of kind `call` on `path` (or descriptor `fd`, when path is NULL and fd >= 0) is to fail; if so,
// gives the error. A call that matches is counted, and so is each that is made to fail.
static int failure_for(const char* call, const char* path, int fd)
{
    struct rule* const rule = rule_in_force;
    if (rule == NULL || !__atomic_load_n(&rule->armed, __ATOMIC_ACQUIRE)) {
        return 0;
    }
    if (strncmp(rule->call, call, sizeof rule->call) != 0 || !thread_matches(rule)) {
        return 0;
    }
    if (path != NULL ? !path_matches(rule, path) : (fd >= 0 ? !fd_matches(rule, fd) : rule->path[0] != '\0')) {
        return 0;
    }
    const uint64_t seen = __atomic_fetch_add(&rule->matched, 1, __ATOMIC_RELAXED);
    if (seen < rule->after || (rule->count != 0 && seen >= (uint64_t)rule->after + rule->count)) {
        return 0;
    }
    __atomic_fetch_add(&rule->failed, 1, __ATOMIC_RELAXED);
    return rule->error;
}

// As failure_for, for a path that may be relative to a folder's descriptor (or to the working folder): the rule's
// pattern is matched against the whole path, as the program's own files are named relative to their folder.
static int failure_at(const char* call, int directory, const char* path)
{
    if (path == NULL || path[0] == '/' || rule_in_force == NULL || rule_in_force->path[0] == '\0') {
        return failure_for(call, path, -1);
    }
    char whole[4096];
    ssize_t length = -1;
    if (directory == AT_FDCWD) {
        length = getcwd(whole, sizeof whole) != NULL ? (ssize_t)strlen(whole) : -1;
    } else {
        char link[40];
        snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
        length = readlink(link, whole, sizeof whole - 1);
    }
    if (length < 0 ||
        snprintf(whole + length, sizeof whole - (size_t)length, "/%s", path) >= (int)(sizeof whole - (size_t)length)) {
        return failure_for(call, path, -1);
    }
    return failure_for(call, whole, -1);
}

// The next definition of a wrapped function, looked up once. Two threads may both look it up; they find the same one.
#define REAL(name)                                                                                                     \
    ({                                                                                                                 \
        static __typeof__(&name) next_##name;                                                                          \
        if (next_##name == NULL) {                                                                                     \
            next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name);                                                  \
        }                                                                                                              \
        next_##name;                                                                                                   \
    })

// open's mode is there only with O_CREAT or O_TMPFILE.
static mode_t mode_of(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

#define FAIL_WITH(value, error)                                                                                        \
    do {                                                                                                               \
        errno = (error);                                                                                               \
        return (value);                                                                                                \
    } while (0)

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    const int error = failure_at("open", AT_FDCWD, path);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    const int error = failure_at("open", AT_FDCWD, path);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(open64)(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    const int error = failure_at("open", directory, path);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(openat)(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    const int error = failure_at("open", directory, path);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(openat64)(directory, path, flags, mode);
}

// The C library's own stream calls open the file without going through the wrappers above.
FILE* fopen(const char* path, const char* mode)
{
    const int error = failure_at("open", AT_FDCWD, path);
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return REAL(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    const int error = failure_at("open", AT_FDCWD, path);
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return REAL(fopen64)(path, mode);
}

ssize_t read(int fd, void* buffer, size_t size)
{
    const int error = failure_for("read", NULL, fd);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(read)(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset)
{
    const int error = failure_for("read", NULL, fd);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(pread)(fd, buffer, size, offset);
}

ssize_t write(int fd, const void* buffer, size_t size)
{
    const int error = failure_for("write", NULL, fd);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(write)(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    const int error = failure_for("write", NULL, fd);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(pwrite)(fd, buffer, size, offset);
}

int fsync(int fd)
{
    const int error = failure_for("fsync", NULL, fd);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(fsync)(fd);
}

int fdatasync(int fd)
{
    const int error = failure_for("fsync", NULL, fd);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(fdatasync)(fd);
}

int rename(const char* from, const char* to)
{
    const int error = failure_at("rename", AT_FDCWD, to);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(rename)(from, to);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to)
{
    const int error = failure_at("rename", to_directory, to);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(renameat)(from_directory, from, to_directory, to);
}

// A folder is opened on a descriptor of its own, so a rule that fails opens fails this too.
DIR* opendir(const char* path)
{
    int error = failure_at("opendir", AT_FDCWD, path);
    if (error == 0) {
        error = failure_at("open", AT_FDCWD, path);
    }
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return REAL(opendir)(path);
}

DIR* fdopendir(int fd)
{
    const int error = failure_for("opendir", NULL, fd);
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return REAL(fdopendir)(fd);
}

// A failed read of a folder ends its listing as its end does, but with errno set: the caller can tell them apart.
struct dirent* readdir(DIR* directory)
{
    const int error = failure_for("readdir", NULL, dirfd(directory));
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return REAL(readdir)(directory);
}

struct dirent64* readdir64(DIR* directory)
{
    const int error = failure_for("readdir", NULL, dirfd(directory));
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return REAL(readdir64)(directory);
}

int socket(int domain, int type, int protocol)
{
    const int error = failure_for("socket", NULL, -1);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(socket)(domain, type, protocol);
}

int epoll_create(int size)
{
    const int error = failure_for("epoll", NULL, -1);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(epoll_create)(size);
}

int epoll_create1(int flags)
{
    const int error = failure_for("epoll", NULL, -1);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(epoll_create1)(flags);
}

int timerfd_create(int clock, int flags)
{
    const int error = failure_for("timerfd", NULL, -1);
    if (error != 0) {
        FAIL_WITH(-1, error);
    }
    return REAL(timerfd_create)(clock, flags);
}

// pthread_create gives its error as its result, and leaves errno alone.
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument)
{
    const int error = failure_for("thread", NULL, -1);
    if (error != 0) {
        return error;
    }
    return REAL(pthread_create)(thread, attributes, body, argument);
}

// The C library's allocator under its own names, which it keeps for those that replace malloc.
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size)
{
    const int error = failure_for("alloc", NULL, -1);
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    const int error = failure_for("alloc", NULL, -1);
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    const int error = size != 0 ? failure_for("alloc", NULL, -1) : 0;
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return __libc_realloc(pointer, size);
}

int posix_memalign(void** pointer, size_t alignment, size_t size)
{
    const int error = failure_for("alloc", NULL, -1);
    if (error != 0) {
        return error;
    }
    void* const memory = __libc_memalign(alignment, size);
    if (memory == NULL) {
        return ENOMEM;
    }
    *pointer = memory;
    return 0;
}

void* aligned_alloc(size_t alignment, size_t size)
{
    const int error = failure_for("alloc", NULL, -1);
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size)
{
    const int error = failure_for("alloc", NULL, -1);
    if (error != 0) {
        FAIL_WITH(NULL, error);
    }
    return __libc_memalign(alignment, size);
}
