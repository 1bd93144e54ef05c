/*
 * Makes temporary files and folders under one name prefix in /tmp and clears away those that ended
 * processes left. Both makers run the sweep first, once per process. A folder's lock shows the
 * sweep that it is in use; a named file has only its age.
 */
#include "scratch.hpp"

#include "patience.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace harness {

namespace {

// Only the tests' own: other programs, bench/crowd say, name theirs readint- too.
constexpr std::string_view prefix = "readint-test-";

void sweep_once()
{
    static const bool swept = (sweep_scratch(), true);
    (void)swept;
}

std::string pattern(std::string_view kind)
{
    return "/tmp/" + std::string(prefix) + std::string(kind) + "-XXXXXX";
}

} // namespace

void sweep_scratch()
{
    namespace fs = std::filesystem;
    std::error_code error;
    const auto minute_ago = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (const fs::directory_entry& entry : fs::directory_iterator("/tmp", error)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0)
            continue;
        // Where the time cannot be read, error is set and the entry counts as new.
        const bool old = fs::last_write_time(entry.path(), error) < minute_ago && !error;
        if (entry.is_regular_file(error) && !entry.is_symlink(error)) {
            if (old)
                fs::remove(entry.path(), error);
            continue;
        }
        if (!entry.is_directory(error) || entry.is_symlink(error))
            continue;
        // A folder's test holds it, but between mkdtemp and its flock: a
        // new empty one may be about to be held.
        const Fd folder(open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // flock conflicts between separate opens even within one process, so this process's own
        // held folders are skipped too.
        if (folder.get() < 0 || flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // An empty folder ten seconds old stays; one with content goes at any age, since path()
        // can be had only after the constructor's flock.
        if (old || !fs::is_empty(entry.path(), error))
            fs::remove_all(entry.path(), error);
    }
}

Fd scratch_file(std::string_view kind)
{
    sweep_once();
    std::string path = pattern(kind);
    Fd file(mkostemp(path.data(), O_CLOEXEC));
    if (file.get() < 0)
        failed("mkostemp " + path);
    (void)unlink(path.c_str());
    return file;
}

ScratchFolder::ScratchFolder(std::string_view kind)
{
    sweep_once();
    path_ = pattern(kind);
    if (mkdtemp(path_.data()) == nullptr)
        failed("mkdtemp " + path_);
    held_ = Fd(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (held_.get() >= 0 && flock(held_.get(), LOCK_EX) != 0 && errno == EINTR) {}
    if (held_.get() < 0) {
        const int error = errno;
        (void)rmdir(path_.c_str());
        errno = error;
        failed("holding " + path_);
    }
}

ScratchFolder::~ScratchFolder()
{
    // held_ is closed only after this body, so the folder stays locked during removal.
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

} // namespace harness
