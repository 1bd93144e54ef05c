// Files and folders of a test's own in /tmp, which a test killed mid-run
// leaves nothing of for long: a file is unlinked as soon as it is made, and
// a folder is flocked while its test runs, so the kernel lets it go with
// the test's descriptors. The first that a test process makes sweeps what
// killed ones left: files named a minute before, and folders no one holds.
#pragma once

#include "descriptors.hpp"

#include <string>
#include <string_view>

namespace harness {

// A file with no name, made as /tmp/readint-test-KIND-XXXXXX and unlinked.
Fd scratch_file(std::string_view kind);

// A folder /tmp/readint-test-KIND-XXXXXX, removed with all it holds when the
// object goes, or by a later sweep if the test is killed.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view kind);
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    Fd held_; // the folder, flocked
};

// Removes what killed tests left; the scratch files and folders do it the
// first time. A file made here and still named, as one reopened by name
// before it is unlinked, is safe for a minute.
void sweep_scratch();

} // namespace harness
