#pragma once

#include <string>
#include <string_view>

namespace test {

/// A fresh folder that is removed, with all in it, when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return _path; }
    std::string path(std::string_view name) const;

    /// Creates a file, and the folders that lead to it. Returns its full path.
    std::string write(std::string_view name, std::string_view contents) const;

    /// The file's contents; empty if there is no such file.
    std::string read(std::string_view name) const;

    bool contains(std::string_view name) const;

    /// Makes this the working directory until the object goes.
    void enter();

private:
    std::string _path;
    std::string _previous_directory;
};

} // namespace test
