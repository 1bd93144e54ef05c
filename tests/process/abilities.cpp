#include "abilities.hpp"

#include "inputs.hpp"
#include "loop_devices.hpp"
#include "patience.hpp"
#include "proc.hpp"
#include "scratch.hpp"
#include "spawn.hpp"
#include "tracing.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

std::string probe_proc_namespace()
{
    char self[32] = {};
    const ssize_t size = readlink("/proc/self", self, sizeof self - 1);
    if (size < 0)
        return std::string("no /proc, which shows where readint waits: ") + std::strerror(errno);
    if (std::string_view(self, static_cast<std::size_t>(size)) != std::to_string(getpid()))
        return "the /proc here is another PID namespace's, and cannot show where readint waits";
    return {};
}

// A child of ours blocked in a read shows it in /proc/PID/syscall, where
// the kernel has it (CONFIG_HAVE_ARCH_TRACEHOOK) and lets us look.
std::string probe_proc()
{
    if (std::string why = probe_proc_namespace(); !why.empty())
        return why;
    Fd read_end, write_end;
    make_pipe(read_end, write_end);
    Helper reader([&] {
        write_end = Fd();
        char byte;
        (void)!read(read_end.get(), &byte, 1);
    });
    const std::string path = "/proc/" + std::to_string(reader.pid()) + "/syscall";
    const Fd shown(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string why = shown.get() < 0
        ? "cannot open " + path + " (" + std::strerror(errno) + "), so no wait of readint shows"
        : path + " does not show a child blocked in read(2), so no wait of readint shows";
    for (const Deadline deadline(std::chrono::milliseconds(2000)); !deadline.passed();) {
        const std::optional<Blocked> blocked = blocked_in(reader.pid());
        if (blocked && blocked->call == SYS_read && static_cast<int>(blocked->args[0]) == read_end.get()) {
            why.clear();
            break;
        }
        usleep(1000);
    }
    write_end = Fd();
    reader.reap("the probe of /proc/PID/syscall to end");
    return why;
}

std::string probe_another_user()
{
    Helper child([] { _exit(become_nobody() ? 0 : errno); });
    const int raw = child.reap("a child to become user nobody");
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
        return std::string("cannot become user nobody: ") + std::strerror(WEXITSTATUS(raw));
    const Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Options options = on(null.get());
    options.as_nobody = true;
    const Outcome got = run(options);
    if (got.status != exited(0))
        return "user nobody cannot run readint: " + testing::PrintToString(got.status) + ", " +
            testing::PrintToString(got.err);
    return {};
}

std::string probe_loop_devices()
{
    const Fd backing = scratch_file("loop");
    if (ftruncate(backing.get(), 65536) != 0)
        failed("ftruncate");
    const std::string why = attach_loop(backing.get(), 512).why_not;
    return why.empty() ? why : "cannot set up a loop device: " + why;
}

// unshare(1)'s options for a namespace of the kind, and what prepares it
// before "$@" runs there. A new mount namespace's copy of /proc is made
// private before anything is mounted on it, so that no mount reaches the
// tests' own namespace, whatever the propagation of their mounts. (unshare's
// --mount-proc, and any --propagation but unchanged, would change / first,
// which fails where / is no mount point, as in a chroot.)
struct Unshare {
    const char* name;
    const char* options;
    const char* inside;
};

Unshare unshare_for(Ability kind)
{
    switch (kind) {
    case Ability::user_namespace:
        return {"user", "--user --map-root-user", ""};
    case Ability::mount_namespace:
        return {"mount", "--mount --propagation unchanged",
            "sh -c 'mount --make-rprivate /proc && mount -t tmpfs none /proc && exec \"$@\"' sh"};
    case Ability::pid_namespace:
        return {"PID", "--pid --fork --mount --propagation unchanged",
            "sh -c 'mount --make-rprivate /proc && mount -t proc proc /proc && exec \"$@\"' sh"};
    case Ability::network_namespace:
        return {"network", "--net", ""};
    case Ability::time_namespace:
        return {"time", "--time", ""};
    case Ability::proc:
    case Ability::another_user:
    case Ability::tracing:
    case Ability::loop_devices:
        break;
    }
    throw std::logic_error("not a namespace");
}

std::string unshare_script(Ability kind, bool in_user_namespace, std::string_view options)
{
    const Unshare form = unshare_for(kind);
    return std::string("exec unshare ") + (in_user_namespace ? "--user --map-root-user " : "") +
        form.options + " " + std::string(options) + " " + form.inside + " \"$@\"";
}

// What a probe of an ability found: why the machine lacks it, if it does;
// for a namespace, whether it is had inside a user namespace of one's own,
// as a plain user, or root without CAP_SYS_ADMIN, may have one.
struct Probe {
    std::string why_not;
    bool in_user_namespace = false;
};

const Probe& probed(Ability ability);

Probe probe_namespace(Ability kind)
{
    // A time namespace with its clocks moved, which takes CAP_SYS_TIME there.
    const std::string_view options = kind == Ability::time_namespace ? "--monotonic=1 --boottime=1" : "";
    const auto failure = [&](bool in_user_namespace) {
        return failure_of({"/bin/sh", "-c", unshare_script(kind, in_user_namespace, options), "sh", "true"});
    };
    const std::string why = failure(false);
    if (why.empty())
        return {};
    const std::string no = std::string("no ") + unshare_for(kind).name + " namespace of one's own: " + why;
    if (kind == Ability::user_namespace)
        return {no};
    if (const std::string& no_user = probed(Ability::user_namespace).why_not; !no_user.empty())
        return {no + "; " + no_user};
    const std::string inside = failure(true);
    if (!inside.empty())
        return {no + "; nor in a user namespace: " + inside};
    return {"", true};
}

Probe probe(Ability ability)
{
    switch (ability) {
    case Ability::proc:
        return {probe_proc()};
    case Ability::another_user:
        return {probe_another_user()};
    case Ability::tracing:
        return {why_not_traced()};
    case Ability::loop_devices:
        return {probe_loop_devices()};
    case Ability::user_namespace:
    case Ability::mount_namespace:
    case Ability::pid_namespace:
    case Ability::network_namespace:
    case Ability::time_namespace:
        break;
    }
    return probe_namespace(ability);
}

// Each ability is probed the first time it is asked for, and only then.
// The tests run in one thread.
const Probe& probed(Ability ability)
{
    static std::map<Ability, Probe> found;
    auto known = found.find(ability);
    if (known == found.end())
        known = found.emplace(ability, probe(ability)).first;
    return known->second;
}

} // namespace

const char* lacks(Ability ability)
{
    const std::string& why = probed(ability).why_not;
    return why.empty() ? nullptr : why.c_str();
}

std::string in_namespace(Ability kind, std::string_view options)
{
    return unshare_script(kind, probed(kind).in_user_namespace, options);
}

const char* cannot_start_without_descriptors()
{
    static const bool can = [] {
        Options options;
        options.descriptor_limit = 0;
        return run(Source::file, "", options).status == exited(0);
    }();
    return can ? nullptr
               : "this readint cannot start with no descriptor to spare "
                 "(a dynamic build's loader, or an emulator, opens files to start)";
}

} // namespace harness
