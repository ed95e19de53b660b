#pragma once

namespace Linux {

class Storage;

/// The log folder, held for as long as the object lives as the storage folder is, so that two vehicles never number,
/// overwrite, clean up, erase or download each other's logs.
class LogFolder {
public:
    LogFolder() = default;
    ~LogFolder();
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;

    /// Creates the folder where it is missing, one level deep as the logger does, and holds it. Panics when another
    /// vehicle holds it, before anything in it has been read or changed. A folder that cannot be opened or locked only
    /// gets a line on standard error: the logger reports its own failures, and the vehicle dives without logs.
    /// `storage` holds its folder already, which may be this one too.
    void hold(const char* directory, const Storage& storage);

private:
    int _directory_fd = -1; ///< holds the lock; open from `hold` to destruction
};

} // namespace Linux
