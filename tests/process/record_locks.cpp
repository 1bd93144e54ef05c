#include "record_locks.hpp"

#include "abilities.hpp"
#include "line.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace harness {

namespace {

constexpr off_t largest = std::numeric_limits<off_t>::max();

// Offsets of the line, far beyond any data, read better from its first byte.
std::string offset_text(off_t offset)
{
    if (offset == largest)
        return "the end";
    return offset < line_choosing ? std::to_string(offset) : "2^62+" + std::to_string(offset - line_choosing);
}

// The whole of text as a number of the base given.
template <class Number>
bool parse_number(std::string_view text, Number& value, int base = 10)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character it cannot use, so without the check of `end` the
    // text "12x" would pass as 12.
    return error == std::errc() && end == text.data() + text.size();
}

// One line of /proc/locks, such as
//   3: POSIX  ADVISORY  READ 1234 00:0e:5678 4611686018427387921 EOF
// where it is a record lock; a lock waited for, "->", is no lock held.
std::optional<RecordLock> parse_lock(const std::string& line)
{
    std::istringstream fields(line);
    std::string id, kind, advisory, type, device, start, end;
    RecordLock lock;
    if (line.find("->") != std::string::npos ||
        !(fields >> id >> kind >> advisory >> type >> lock.pid >> device >> start >> end) ||
        (kind != "POSIX" && kind != "OFDLCK"))
        return std::nullopt;
    // The device as major:minor in hex, then the inode.
    const std::string_view where = device;
    const std::size_t colon = where.find(':');
    // Without a first colon, colon + 1 wraps from npos to 0 and this search fails too, so the one
    // check of `second` covers both. In "00:0e:5678" the colons are at 2 and 5, which gives major
    // 0, minor 14 and inode 5678.
    const std::size_t second = where.find(':', colon + 1);
    unsigned major_number = 0, minor_number = 0;
    if (second == std::string_view::npos || !parse_number(where.substr(0, colon), major_number, 16) ||
        !parse_number(where.substr(colon + 1, second - colon - 1), minor_number, 16) ||
        !parse_number(where.substr(second + 1), lock.file.ino))
        return std::nullopt;
    lock.file.dev = makedev(major_number, minor_number);
    lock.write = type == "WRITE";
    lock.last = largest;
    if (!parse_number(start, lock.first) || (end != "EOF" && !parse_number(end, lock.last)))
        return std::nullopt;
    return lock;
}

// What F_GETLK shows of the bytes from `from` to `to`: it reports one lock
// in their way, not always the lowest, so the bytes on either side of it
// are asked about again.
std::vector<RecordLock> seen_through_getlk(int fd, const FileId& file)
{
    std::vector<RecordLock> seen;
    // Ranges still to ask about, both ends included: a lock of 10 to 19 found in the first leaves
    // 0 to 9 and 20 to `largest`.
    std::vector<std::pair<off_t, off_t>> left = {{0, largest}};
    while (!left.empty() && seen.size() < 10'000) {
        const auto [from, to] = left.back();
        left.pop_back();
        struct flock probe {};
        // A write lock conflicts with read and write locks alike; a probe for a read lock would
        // miss the read locks.
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = from;
        // For 0 to `largest`, to - from + 1 would overflow off_t; a length of 0 means to the end.
        probe.l_len = to == largest ? 0 : to - from + 1;
        if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
            continue;
        // The lock reported may reach past the range asked about, so it is cut to that range, or
        // its bytes would be listed again from the next one. Taking 1 from l_len before the
        // addition keeps a lock that ends at the last offset from overflowing.
        RecordLock lock{file, probe.l_pid, std::max(from, probe.l_start),
            probe.l_len == 0 ? to : std::min(to, probe.l_start + (probe.l_len - 1)), probe.l_type == F_WRLCK};
        if (lock.first > from)
            left.emplace_back(from, lock.first - 1);
        if (lock.last < to)
            left.emplace_back(lock.last + 1, to);
        seen.push_back(lock);
    }
    return seen;
}

void sort(std::vector<RecordLock>& locks)
{
    std::sort(locks.begin(), locks.end(), [](const RecordLock& a, const RecordLock& b) {
        return a.first != b.first ? a.first < b.first : a.pid < b.pid;
    });
}

} // namespace

std::optional<FileId> file_of(int fd)
{
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0)
        return std::nullopt;
    return FileId{status.st_dev, status.st_ino};
}

std::vector<RecordLock> record_locks(int fd)
{
    const std::optional<FileId> file = file_of(fd);
    std::vector<RecordLock> seen = file ? seen_through_getlk(fd, *file) : std::vector<RecordLock>{};
    sort(seen);
    return seen;
}

std::optional<std::vector<RecordLock>> every_record_lock()
{
    if (lacks(Ability::proc) != nullptr)
        return std::nullopt;
    std::ifstream table("/proc/locks");
    if (!table)
        return std::nullopt;
    std::vector<RecordLock> locks;
    // Lines that parse_lock turns down are passed over, so the list can be empty although the
    // table was read.
    for (std::string line; std::getline(table, line);)
        if (const std::optional<RecordLock> lock = parse_lock(line))
            locks.push_back(*lock);
    sort(locks);
    return locks;
}

std::string describe(const RecordLock& lock)
{
    std::string whose =
        lock.pid == -1 ? "an open file description's" : "pid " + std::to_string(lock.pid) + "'s";
    std::string bytes = offset_text(lock.first);
    if (lock.last != lock.first)
        bytes += " to " + offset_text(lock.last);
    return whose + (lock.write ? " write lock of " : " read lock of ") + bytes;
}

} // namespace harness
