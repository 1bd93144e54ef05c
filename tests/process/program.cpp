/*
 * Builds the command lines that start readint and its helper, as lists of words: the emulator's
 * words first, the program last. The other functions rely on that order, reading the front for the
 * process name and replacing the back for nobody's copy.
 */
#include "program.hpp"

#include "patience.hpp"
#include "scratch.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace harness {

namespace {

// The build's emulator for its target, in words split at blanks; empty when
// readint runs natively.
std::vector<std::string> emulator()
{
    std::vector<std::string> parts;
    std::string_view list = READINT_EMULATOR;
    while (!list.empty()) {
        // With no blank left, find gives npos, which min cuts to the size; "a  b" gives "a", an
        // empty word that is skipped, then "b".
        const std::size_t end = std::min(list.find(' '), list.size());
        if (end > 0)
            parts.emplace_back(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return parts;
}

class NobodysCopy {
public:
    NobodysCopy()
        : folder_("nobody")
    {
        command_ = readint_command();
        std::string& path = command_.back();
        std::ifstream from(path, std::ios::binary);
        // `path` refers to the command's last word, so the original must be open before this
        // points the command at the copy.
        path = folder_.path() + "/readint";
        std::ofstream to(path, std::ios::binary);
        to << from.rdbuf();
        // Closing flushes, so that a failed last write shows in the check of `to`.
        to.close();
        if (!from || !to || chmod(path.c_str(), 0755) != 0 || chmod(folder_.path().c_str(), 0755) != 0)
            failed("copying readint for user nobody");
    }
    const std::vector<std::string>& command() const { return command_; }

private:
    ScratchFolder folder_;
    std::vector<std::string> command_;
};

} // namespace

const std::vector<std::string>& readint_command()
{
    static const std::vector<std::string> command = [] {
        std::vector<std::string> parts = emulator();
        const char* chosen = std::getenv("READINT_BINARY");
        parts.emplace_back(chosen != nullptr && *chosen != '\0' ? chosen : READINT_PATH);
        return parts;
    }();
    return command;
}

const std::vector<std::string>& nobodys_readint_command()
{
    static const NobodysCopy copy;
    return copy.command();
}

std::vector<std::string> reason_command(int error)
{
    std::vector<std::string> command = emulator();
    command.emplace_back(REASON_PATH);
    command.push_back(std::to_string(error));
    return command;
}

std::string running_name()
{
    // Without a slash, npos + 1 wraps to 0 and the whole name stays;
    // "/usr/bin/qemu-aarch64-static" gives "qemu-aarch64-st".
    const std::string& path = readint_command().front();
    // The kernel keeps the first 15 bytes of the name of what was executed.
    return path.substr(path.rfind('/') + 1).substr(0, 15);
}

bool emulated() { return readint_command().size() > 1; }

bool sanitized()
{
#if defined(READINT_SANITIZED)
    return std::getenv("READINT_BINARY") == nullptr;
#else
    return false;
#endif
}

} // namespace harness
