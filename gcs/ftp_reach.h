#pragma once

#include "platform/hal/semaphore.h"

struct stat;

/// Whether file transfer may touch a host path. A peer reaches only the working directory, which holds the scripts,
/// the console's files and, as the service is installed, the logs and the storage file; and the log directory when the
/// command line names one elsewhere. The path is judged as the host resolves it, so that neither "..", nor an absolute
/// path, nor a link leads out. The storage file is never reached, by any name. Only for host paths: the generated
/// files are always served. When false, errno says why: EACCES for a path outside or for the storage file, ENOENT for
/// one whose folder does not exist. "FTP" thread.
bool ftp_may_reach(const char* path);

/// True for the storage file, which holds the link's signing key, whatever name `file` was found by.
bool is_storage_file(const struct stat& file);

/// The host file that file transfer has open for writing, known by its device and inode whatever name reaches it, so
/// that a script, or a line of the console, neither truncates nor writes into a station's upload. Held across the open
/// on either side and its judgement, so that neither opens between them. Any thread.
HAL_Semaphore& ftp_written_file_semaphore();
/// Names the file, or none once it is closed. With the semaphore held.
void set_ftp_written_file(const struct stat* file);
/// With the semaphore held.
bool is_ftp_written_file(const struct stat& file);
