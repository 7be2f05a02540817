#pragma once
// A directory of a test's own for the files it writes: made fresh under the
// system's temporary folder with a name no other test or process shares, and
// removed, with everything in it, when the object ends.

#include <filesystem>
#include <string_view>

namespace ferrask::testsupport {

class TempDir {
public:
    // "<prefix>-XXXXXX" under the temporary folder. Throws std::system_error
    // when it cannot be made.
    explicit TempDir(std::string_view prefix = "ferrask");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    operator const std::filesystem::path&() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    std::string string() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Makes `to` the process's working directory while it lives and restores
// the previous one when it ends, so a test that moves never leaves the next
// test of its program somewhere else (even when an assertion ends it early).
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& to);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace ferrask::testsupport
