#include "loop_devices.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace harness {

namespace {

std::string first_line(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Detaches the devices a killed test left over its files: a device is set
// to clear itself only once it is configured and opened again, and a kill
// in between leaves it for good. Under the lock of /dev/loop-control, no
// test is between the two, so every device of the tests' that does not
// clear itself is one of these.
void sweep_left_devices()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
        const std::string loop = entry.path().string() + "/loop";
        if (first_line(loop + "/backing_file").rfind("/tmp/readint-test-", 0) != 0 ||
            first_line(loop + "/autoclear") != "0")
            continue;
        const std::string name = "/dev/" + entry.path().filename().string();
        const Fd device(open(name.c_str(), O_RDONLY | O_CLOEXEC));
        if (device.get() >= 0)
            (void)ioctl(device.get(), LOOP_CLR_FD, 0);
    }
}

} // namespace

AttachedLoop attach_loop(int backing, unsigned block_size)
{
    AttachedLoop loop;
    const auto refused = [&](std::string what) {
        loop.error = errno;
        loop.why_not = std::move(what) + ": " + std::strerror(errno);
        return std::move(loop);
    };
    const Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.get() < 0)
        return refused("/dev/loop-control");
    // Devices are set up one at a time: a descriptor another test opens on a
    // device while it is configured would spoil it (see below).
    while (flock(control.get(), LOCK_EX) != 0 && errno == EINTR) {}
    sweep_left_devices();
    // Another program may take the same free device first: then try again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0)
            return refused("LOOP_CTL_GET_FREE");
        const std::string name = "/dev/loop" + std::to_string(number);
        Fd device(open(name.c_str(), O_RDWR | O_CLOEXEC));
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.block_size = block_size;
        config.info.lo_flags = LO_FLAGS_READ_ONLY;
        if (device.get() < 0 || ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY)
                continue;
            return refused(device.get() < 0
                    ? name
                    : "LOOP_CONFIGURE with " + std::to_string(block_size) + "-byte blocks");
        }
        // Buffered reads of a device whose blocks are larger than a page fail
        // with EIO once a descriptor was open on it while it was configured,
        // until all are closed; so the device is held by one opened afresh,
        // which also detaches it when it closes.
        device = Fd();
        loop.device = Fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
        if (loop.device.get() < 0)
            return refused(name);
        loop_info64 info{};
        if (ioctl(loop.device.get(), LOOP_GET_STATUS64, &info) == 0) {
            info.lo_flags |= LO_FLAGS_AUTOCLEAR;
            (void)ioctl(loop.device.get(), LOOP_SET_STATUS64, &info);
        }
        loop.name = name;
        return loop;
    }
    errno = EBUSY;
    return refused("no free loop device");
}

} // namespace harness
