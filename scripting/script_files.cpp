#include "scripting/script_files.h"

#include "core/filesystem/filesystem.h"
#include "gcs/ftp_reach.h"

QXFS_FILE* script_fopen(const char* path, const char* mode)
{
    if (QX_Filesystem::is_host_path(path) && !ftp_may_reach(path)) {
        return nullptr;
    }
    return qxfs_fopen(path, mode);
}
