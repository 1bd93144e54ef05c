// What readint writes: its prompt and report, and its error lines in the
// words of its C library.
#pragma once

#include <string>
#include <string_view>

namespace harness {

// The prompt and the report line of a run that read `value`.
std::string transcript(std::string_view value);

// The system's reason for an errno, in the words of readint's C library.
std::string reason(int error);

// The lines readint writes on standard error for a failed read or write.
std::string read_error(int error);
std::string write_error(int error);
inline const std::string taken_by_another = "readint: read error: input taken by another reader\n";

} // namespace harness
