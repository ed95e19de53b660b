/*
 * Exercises the virtual filesystem, and the streams over it, on files in a temporary folder. The
 * first cases cover the host side: which paths reach it, how far its descriptors go, and what is
 * refused while armed or for pipes and devices. The others open the generated reports under @SYS
 * and check how streams treat modes and a pushed back character. Many checks rely on the position
 * or errno left by the calls just before them.
 */
#include "core/filesystem/filesystem.h"
#include "core/filesystem/stream.h"
#include "core/scheduler/scheduler.h"
#include "tests/support/clock.h"
#include "tests/support/platform.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QX_Filesystem& fs = QX::FS();

// Only regular files are kept, which leaves out folders such as "." and "..", and the set makes
// the order irrelevant.
std::set<std::string> list(const char* path)
{
    std::set<std::string> names;
    QX_Filesystem::DirHandle* directory = fs.opendir(path);
    while (const dirent* entry = fs.readdir(directory)) {
        if (entry->d_type == DT_REG) {
            names.insert(entry->d_name);
        }
    }
    fs.closedir(directory);
    return names;
}

class Files : public testing::Test {
protected:
    Files() { folder.enter(); }

    test::TempFolder folder;
};

TEST_F(Files, PathsWithoutAKnownPrefixReachTheHost)
{
    // A name that only looks like a prefix is an ordinary host folder: the folder helper finds the
    // same file that fs wrote.
    ASSERT_EQ(fs.mkdir("@PARAMS"), 0);
    const int fd = fs.open("@PARAMS/note", O_WRONLY | O_CREAT);
    EXPECT_EQ(fs.write(fd, "dive", 4), 4);
    EXPECT_EQ(fs.close(fd), 0);
    EXPECT_EQ(folder.read("@PARAMS/note"), "dive");
    EXPECT_EQ(list("@PARAMS"), std::set<std::string>{"note"});

    const std::unique_ptr<FileData> file(fs.load_file("@PARAMS/note"));
    ASSERT_TRUE(file);
    EXPECT_STREQ(reinterpret_cast<const char*>(file->data), "dive");
    EXPECT_EQ(fs.load_file("missing"), nullptr);
    EXPECT_GE(fs.disk_space("."), fs.disk_free("."));
    EXPECT_EQ(fs.disk_free("missing"), -1);

    EXPECT_EQ(fs.unlink("@PARAMS"), -1);
    EXPECT_EQ(fs.unlink("@PARAMS/note"), 0);
    EXPECT_EQ(fs.unlink("@PARAMS"), 0);
}

TEST_F(Files, AHostDescriptorIsNeverMistakenForAGeneratedFile)
{
    folder.write("note", "");
    int last = 0;
    // Nothing is closed, so the numbers climb until one is refused. The last given is 255, well
    // under the 512 that the first report gets in a later case.
    for (int fd = 0; (fd = fs.open("note", O_RDONLY)) >= 0;) {
        last = fd;
    }
    EXPECT_EQ(errno, ERANGE);
    // Numbers up to 20 are left alone, since the process's own standard streams are among them.
    for (int fd = last; fd > 20; --fd) {
        fs.close(fd);
    }
    EXPECT_EQ(last, 255);
}

TEST_F(Files, AnArmedMainThreadIsKeptOffTheDisk)
{
    folder.write("note", "dive");
    hal.util->set_soft_armed(true);
    EXPECT_EQ(fs.open("note", O_RDONLY), -1);

    int fd = -1;
    // Another thread may open while armed. fd starts at -1, so a thread that never ran fails the
    // check too.
    test::spawn([&] { fd = fs.open("note", O_RDONLY); });
    test::run_for(1ms);
    EXPECT_GE(fd, 0);
}

// A pipe would hold the caller until another process opened its other end; a device is no file. Scripts and file
// transfer reach host files through this one door.
TEST_F(Files, OnlyRegularFilesAreOpenedAndNoneIsWaitedFor)
{
    alarm(60); // an open that waits fails the case, rather than holding it
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    folder.write("note", "dive");
    std::filesystem::create_symlink("pipe", folder.path("to_pipe"));
    const struct {
        const char* path;
        int flags;
        int error;
    } refused[] = {
        {"pipe", O_RDONLY, ENXIO},
        {"pipe", O_WRONLY, ENXIO},
        {"pipe", O_RDWR, ENXIO},
        {"to_pipe", O_RDONLY, ENXIO},
        {"/dev/null", O_WRONLY, ENXIO},
        {"/dev/zero", O_RDONLY, ENXIO},
        {"pipe", O_WRONLY | O_TRUNC | O_CREAT, ENXIO},
    };
    for (const auto& row : refused) {
        // Cleared so that ENXIO left by the row before cannot pass for this one.
        errno = 0;
        EXPECT_EQ(fs.open(row.path, row.flags), -1) << row.path;
        EXPECT_EQ(errno, row.error) << row.path;
    }
    EXPECT_EQ(qxfs_fopen("pipe", "r"), nullptr);
    EXPECT_EQ(fs.load_file("pipe"), nullptr);

    const int fd = fs.open("note", O_RDWR);
    ASSERT_GE(fd, 0);
    // The host backend opens with O_NONBLOCK to avoid waiting and must take it off again.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "as asked";
    char text[8] = {};
    EXPECT_EQ(fs.read(fd, text, sizeof text), 4);
    EXPECT_EQ(fs.close(fd), 0);
}

TEST_F(Files, SystemReportsAreListedAndReadOnly)
{
    const QX_Scheduler scheduler;
    EXPECT_EQ(list("@SYS"), (std::set<std::string>{"threads.txt", "tasks.txt", "dma.txt", "memory.txt", "uarts.txt"}));
    struct stat status {};
    EXPECT_EQ(fs.stat("@SYS//threads.txt", &status), 0);
    EXPECT_EQ(status.st_size, 100000);
    // Listed and described, yet not opened: its report is empty here.
    EXPECT_EQ(fs.open("@SYS/threads.txt", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fs.open("@SYS/tasks.txt", O_RDWR), -1);
    EXPECT_EQ(errno, EROFS);

    const int fd = fs.open("@SYS/tasks.txt", O_RDONLY);
    EXPECT_EQ(fd, 512);
    char text[20] = {};
    EXPECT_EQ(fs.lseek(fd, 2, SEEK_SET), 2);
    // Three back from 2 would fall before the start. The position stays at 2, so the next read
    // gets the remaining 6 of 8 bytes.
    EXPECT_EQ(fs.lseek(fd, -3, SEEK_CUR), -1);
    EXPECT_EQ(fs.read(fd, text, sizeof(text)), 6);
    EXPECT_STREQ(text, "sksV1\n");
    EXPECT_EQ(fs.lseek(fd, 1000, SEEK_SET), 8);
    EXPECT_EQ(fs.read(fd, text, sizeof(text)), 0);

    // The first descriptor is still open, so three more fit and the fourth is refused.
    for (const int expected : {769, 770, 771, -1}) {
        EXPECT_EQ(fs.open("@SYStasks.txt", O_RDONLY), expected);
    }
    EXPECT_EQ(errno, ENFILE);
    EXPECT_EQ(fs.close(fd), 0);
    EXPECT_EQ(fs.close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Files, StreamModesCreateKeepOrAppend)
{
    // Each case starts from "abc": "w" empties it first, "r+" overwrites one character, "ab"
    // writes at the end and "r" refuses the write.
    const std::pair<const char*, const char*> cases[] = {
        {"w", "7"}, {"wb+", "7"}, {"r+", "7bc"}, {"ab", "abc7"}, {"r", "abc"}};
    for (const auto& [mode, expected] : cases) {
        folder.write("note", "abc");
        QXFS_FILE* stream = qxfs_fopen("note", mode);
        const bool writable = std::string(mode) != "r";
        EXPECT_EQ(qxfs_fprintf(stream, "%d", 7), writable ? 1 : -1) << mode;
        EXPECT_EQ(qxfs_ferror(stream), !writable) << mode;
        EXPECT_EQ(qxfs_fclose(stream), 0) << mode;
        EXPECT_EQ(folder.read("note"), expected) << mode;
    }
    EXPECT_EQ(qxfs_fopen("note", "a+"), nullptr);
    EXPECT_EQ(qxfs_fopen("missing", "r"), nullptr);
    EXPECT_EQ(qxfs_getc(nullptr), EOF);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Files, StreamsHonourAPushedBackCharacter)
{
    folder.write("note", "\xFF"
                         "bcde");
    QXFS_FILE* stream = qxfs_fopen("note", "r");
    EXPECT_EQ(qxfs_getc(stream), 0xFF);
    qxfs_ungetc('A', stream);
    EXPECT_EQ(qxfs_ftell(stream), 0);
    char text[8] = {};
    EXPECT_EQ(qxfs_fread(text, 1, 3, stream), 3u);
    EXPECT_STREQ(text, "Abc");

    qxfs_ungetc('C', stream);
    // From 2, one step forward skips the pushed back C and lands on d.
    EXPECT_EQ(qxfs_fseek(stream, 1, SEEK_CUR), 0);
    EXPECT_EQ(qxfs_getc(stream), 'd');
    EXPECT_FALSE(qxfs_feof(stream));
    // Only e is left: 1 byte makes no whole item of 2, and the short read marks the end.
    EXPECT_EQ(qxfs_fread(text, 2, 2, stream), 0u);
    EXPECT_EQ(qxfs_ungetc(EOF, stream), EOF);
    EXPECT_TRUE(qxfs_feof(stream));

    qxfs_ungetc('E', stream);
    stream = qxfs_freopen("note", "rb", stream);
    EXPECT_EQ(qxfs_getc(stream), 0xFF);
    // The failed reopening has released the stream, so nothing is left to close.
    EXPECT_EQ(qxfs_freopen("missing", "rb", stream), nullptr);
}

} // namespace
