/*
 * Gives a test its own folder on disk and deletes it with the object. When a C library call fails
 * while the folder is made or a file is written, the process aborts with the system's reason.
 */
#include "tests/support/temp_folder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace test {
namespace {

void require(bool succeeded, const std::string& path)
{
    if (!succeeded) {
        // perror() reports `errno`, so the check must directly follow the call it judges.
        std::perror(path.c_str());
        std::abort();
    }
}

} // namespace

TempFolder::TempFolder() : _path(std::filesystem::temp_directory_path() / "kelvrin-XXXXXX")
{
    // mkdtemp() replaces the X's in place, so `_path` then holds the real name.
    require(mkdtemp(_path.data()) != nullptr, _path);
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // The working directory is restored first, so that the process is not left in a deleted
    // folder. The `error_code` overloads report failure without throwing from the destructor.
    if (!_previous_directory.empty()) {
        std::filesystem::current_path(_previous_directory, ignored);
    }
    std::filesystem::remove_all(_path, ignored);
}

std::string TempFolder::path(std::string_view name) const
{
    return _path + '/' + std::string(name);
}

std::string TempFolder::write(std::string_view name, std::string_view contents) const
{
    const std::string file_path = path(name);
    std::filesystem::create_directories(std::filesystem::path(file_path).parent_path());
    std::FILE* const file = std::fopen(file_path.c_str(), "wb");
    require(file != nullptr, file_path);
    // fwrite() returns 0 for a size of 0, which would look like a failure, so empty contents skip
    // it.
    require(contents.empty() || std::fwrite(contents.data(), contents.size(), 1, file) == 1, file_path);
    // Closing flushes the buffer, so a full disk may only show here.
    require(std::fclose(file) == 0, file_path);
    return file_path;
}

std::string TempFolder::read(std::string_view name) const
{
    std::string contents;
    if (std::FILE* const file = std::fopen(path(name).c_str(), "rb")) {
        char block[4096];
        while (const size_t count = std::fread(block, 1, sizeof(block), file)) {
            contents.append(block, count);
        }
        std::fclose(file);
    }
    return contents;
}

bool TempFolder::contains(std::string_view name) const
{
    return std::filesystem::exists(path(name));
}

void TempFolder::enter()
{
    _previous_directory = std::filesystem::current_path();
    std::filesystem::current_path(_path);
}

} // namespace test
