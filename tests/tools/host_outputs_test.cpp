// SPDX-License-Identifier: MIT
// kelvra-host's output files: what a run may open, create, replace and remove.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_files.h"

namespace {

// Runs the host's file functions against a fresh folder under /tmp and then looks at what is on
// disk: file kinds, contents, modes and the list of names. One test covers open_output and the
// CreatedFiles record that decides what a run may remove, the other write_replacing and
// check_replaceable. The fixture's helpers build paths and read the state back, and teardown
// removes what is left in the folder.
class OutputFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvra_outputs_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        for (const std::string& name : names()) {
            const std::string path = at(name.c_str());
            // rmdir fails on a file or a link, which unlink then removes; a link goes without its
            // target. Folders have to be empty by then, as the ones made here are.
            if (rmdir(path.c_str()) != 0) unlink(path.c_str());
        }
        rmdir(dir.c_str());
    }
    std::string at(const char* name) const { return dir + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        DIR* folder = opendir(dir.c_str());
        if (folder == nullptr) return found;
        while (const dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") found.push_back(name);
        }
        closedir(folder);
        std::sort(found.begin(), found.end());
        return found;
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static mode_t kind(const std::string& path) {
        struct stat info {};
        // lstat, so that a link is reported as a link and a FIFO is not opened. A path that names
        // nothing gives 0, which is how a removed file shows.
        return lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
    }
    void write(const char* name, const std::string& text) const {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the next call.
        std::ofstream(at(name), std::ios::binary) << text;
    }

    std::string dir;
};

// Streamed outputs: created with O_EXCL (and then known as the run's own), or an existing
// regular file opened as it is; anything else refused without an open.
TEST_F(OutputFiles, OpenCreatesOrKeepsRegularFilesAndRefusesEverythingElse) {
    write("old.wav", "old recording");
    ASSERT_EQ(symlink("old.wav", at("link.wav").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);  // no reader: an open would block
    ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink(at("fifo").c_str(), at("to_fifo").c_str()), 0);
    const struct {
        std::string path;
        bool opens;
        bool created;
    } cases[] = {
        {at("new.wav"), true, true},   {at("old.wav"), true, false},
        {at("link.wav"), true, false}, {at("fifo"), false, false},
        {at("to_fifo"), false, false}, {at("folder"), false, false},
        {"/dev/null", false, false},   {at("no/such/folder/x.wav"), false, false},
    };
    CreatedFiles created;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error_text;
        // A longer list is how open_output tells that it made the file: new.wav adds an entry,
        // old.wav opens without one.
        const size_t before = created.entries.size();
        const int fd = open_output(c.path, &created, &error_text);
        EXPECT_EQ(c.opens, fd >= 0) << error_text;
        EXPECT_EQ(c.created, created.entries.size() > before);
        if (fd >= 0) {
            close(fd);
        } else {
            EXPECT_EQ(0u, error_text.find("cannot write " + c.path + ": ")) << error_text;
        }
    }
    EXPECT_EQ("old recording", contents(at("old.wav")));
    EXPECT_EQ(S_IFIFO, kind(at("fifo")));
    EXPECT_EQ(S_IFDIR, kind(at("folder")));
    EXPECT_EQ(S_IFCHR, kind("/dev/null"));

    // Only the file the run made goes, and only while the path still names it.
    write("replaced.wav", "");
    std::string error_text;
    // replaced.wav exists already, so it opens without entering created, and remove_all must leave
    // it.
    const int fd = open_output(at("replaced.wav"), &created, &error_text);
    ASSERT_GE(fd, 0);
    close(fd);
    CreatedFiles other;
    const int made = open_output(at("made.wav"), &other, &error_text);
    ASSERT_GE(made, 0);
    close(made);
    ASSERT_EQ(unlink(at("made.wav").c_str()), 0);
    // The path recorded in other now names a different file from the one the run made, so a
    // removal by path alone would delete this one.
    write("made.wav", "someone else's file");
    other.remove_all();
    created.remove_all();
    EXPECT_EQ(0u, kind(at("new.wav")));
    EXPECT_EQ(S_IFREG, kind(at("replaced.wav")));
    EXPECT_EQ("someone else's file", contents(at("made.wav")));
    EXPECT_EQ("old recording", contents(at("old.wav")));
}

// Outputs written at the end: a temporary renamed over the target, so that a failed write
// leaves the old file and no temporary, a link stays a link and a mode stays the mode.
TEST_F(OutputFiles, ReplacingWritesWholeFilesOrLeavesTheOldOne) {
    write("kept.csv", "old");
    ASSERT_EQ(chmod(at("kept.csv").c_str(), 0640), 0);
    ASSERT_EQ(symlink("kept.csv", at("link.csv").c_str()), 0);
    std::string error_text;
    const auto put = [&](const std::string& path, const std::string& text) {
        return write_replacing(
            path,
            [&](std::FILE* file) {
                return std::fwrite(text.data(), 1, text.size(), file) == text.size();
            },
            &error_text);
    };
    // Written through the link: the new text has to land in kept.csv, or link.csv would turn into
    // a regular file and kept.csv would keep the old text.
    ASSERT_TRUE(put(at("link.csv"), "new")) << error_text;
    EXPECT_EQ(S_IFLNK, kind(at("link.csv")));
    EXPECT_EQ("new", contents(at("kept.csv")));
    struct stat info {};
    ASSERT_EQ(stat(at("kept.csv").c_str(), &info), 0);
    EXPECT_EQ(0640u, info.st_mode & 07777);

    ASSERT_FALSE(write_replacing(
        at("kept.csv"),
        [](std::FILE*) {
            // The callback's errno is what the error text has to carry, so nothing may overwrite
            // it before the message is built.
            errno = ENOSPC;
            return false;
        },
        &error_text));
    EXPECT_EQ("cannot write " + at("kept.csv") + ": No space left on device", error_text);
    EXPECT_EQ("new", contents(at("kept.csv")));
    // The exact list of names: a temporary left by the failed write would show up here.
    EXPECT_EQ((std::vector<std::string>{"kept.csv", "link.csv"}), names());

    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
    for (const std::string& path : {at("fifo"), at("folder"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(check_replaceable(path, &error_text));
        EXPECT_NE(std::string::npos, error_text.find("not a regular file")) << error_text;
        EXPECT_FALSE(put(path, "x"));
    }
    EXPECT_EQ(S_IFIFO, kind(at("fifo")));
    EXPECT_EQ(S_IFCHR, kind("/dev/null"));
    // A target that does not exist yet is acceptable as long as its folder does; the check itself
    // creates nothing, as the last list of names shows.
    EXPECT_TRUE(check_replaceable(at("absent.png"), &error_text)) << error_text;
    EXPECT_FALSE(check_replaceable(at("no/such/absent.png"), &error_text));
    EXPECT_EQ((std::vector<std::string>{"fifo", "folder", "kept.csv", "link.csv"}), names());
}

}  // namespace
