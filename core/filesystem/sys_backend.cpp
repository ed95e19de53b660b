/*
 * Serves a fixed table of text reports as files. Opening finds the report by name and generates
 * its whole text into a File kept under a new descriptor; reading and seeking then move a position
 * within that text. Describing and listing work from the table alone and generate nothing, so a
 * report can be listed and yet fail to open when it turns out empty.
 */
#include "core/filesystem/sys_backend.h"

#include <algorithm>
#include <cstring>

#include "core/scheduler/scheduler.h"
#include "platform/hal/hal.h"
#include "platform/hal/util.h"

namespace {

// The true length is known only after generating, which stat does not do.
constexpr off_t GUESSED_SIZE = 100000;

struct Report {
    const char* name = nullptr;
    void (*generate)(ExpandingString&) = nullptr;
};

// With no scheduler the text stays empty, and open fails with ENOENT.
void report_tasks(ExpandingString& out)
{
    if (QX_Scheduler* scheduler = QX_Scheduler::get_singleton()) {
        scheduler->task_info(out);
    }
}

constexpr Report REPORTS[] = {
    {"threads.txt", [](ExpandingString& out) { hal.util->thread_info(out); }},
    {"tasks.txt", report_tasks},
    {"dma.txt", [](ExpandingString& out) { hal.util->dma_info(out); }},
    {"memory.txt", [](ExpandingString& out) { hal.util->mem_info(out); }},
    {"uarts.txt", [](ExpandingString& out) { hal.util->uart_info(out); }},
};

const Report* find_report(const char* name)
{
    const auto* report = std::find_if(std::begin(REPORTS), std::end(REPORTS),
                                      [&](const Report& each) { return std::strcmp(each.name, name) == 0; });
    return report != std::end(REPORTS) ? report : nullptr;
}

struct Listing {
    size_t next = 0;
    // Kept here because readdir returns a pointer to it: each call overwrites the last entry, and
    // closedir frees it.
    dirent entry{};
};

} // namespace

int QX_Filesystem_Sys::open(const char* path, int flags)
{
    if (wants_write_access(flags)) {
        return fail(EROFS);
    }
    const Report* report = find_report(path);
    if (report == nullptr) {
        return fail(ENOENT);
    }
    const int fd = _files.adopt(new File);
    if (fd < 0) {
        return fd;
    }

    ExpandingString& text = _files.find(fd)->text;
    report->generate(text);
    if (text.get_length() == 0) {
        // Read before the close, as text belongs to the file being closed.
        const int error = text.has_failed_allocation() ? ENOMEM : ENOENT;
        _files.close(fd);
        return fail(error);
    }
    return fd;
}

int32_t QX_Filesystem_Sys::read(int fd, void* buffer, uint32_t count)
{
    File* file = _files.find(fd);
    if (file == nullptr) {
        return -1;
    }
    // With 8 characters and the position at 2, a request for 20 gives 6; at 8 it gives 0, which
    // marks the end.
    count = std::min(count, file->text.get_length() - file->position);
    std::copy_n(file->text.get_string() + file->position, count, static_cast<char*>(buffer));
    file->position += count;
    return static_cast<int32_t>(count);
}

off_t QX_Filesystem_Sys::lseek(int fd, off_t offset, int whence)
{
    File* file = _files.find(fd);
    return file != nullptr ? seek_generated_file(file->position, offset, whence, file->text.get_length()) : -1;
}

int QX_Filesystem_Sys::stat(const char* path, struct stat* result)
{
    if (path == nullptr || path[0] == '\0') {
        return fail(EINVAL);
    }
    // One slash is dropped, so "/" is the folder itself.
    const char* name = path[0] == '/' ? path + 1 : path;
    if (name[0] == '\0') {
        return describe_generated_file(*result, 0);
    }
    return find_report(name) != nullptr ? describe_generated_file(*result, GUESSED_SIZE) : fail(ENOENT);
}

void* QX_Filesystem_Sys::opendir(const char* path)
{
    return path[0] == '\0' ? new Listing : fail_null(ENOENT);
}

struct dirent* QX_Filesystem_Sys::readdir(void* handle)
{
    Listing& listing = *static_cast<Listing*>(handle);
    if (listing.next == std::size(REPORTS)) {
        return nullptr;
    }
    listing.entry.d_type = DT_REG;
    std::strcpy(listing.entry.d_name, REPORTS[listing.next++].name);
    return &listing.entry;
}

int QX_Filesystem_Sys::closedir(void* handle)
{
    if (handle == nullptr) {
        return fail(EINVAL);
    }
    delete static_cast<Listing*>(handle);
    return 0;
}
