// Loop devices, for readint on a block device: a file made one.
#pragma once

#include "descriptors.hpp"

#include <string>

namespace harness {

// A loop device over the file `backing`, read-only, with the given logical
// block size. It is detached when `device`, its last descriptor, closes.
// Where none could be set up, `device` is not open and `why_not` says why,
// with the errno of the call that failed in `error`.
struct AttachedLoop {
    Fd device;
    std::string name;
    std::string why_not;
    int error = 0;
};

AttachedLoop attach_loop(int backing, unsigned block_size);

} // namespace harness
