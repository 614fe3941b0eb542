#pragma once
// The start of a file that may be long or endless (a process's arguments or environment under
// /proc): what is looked for comes early, and memory follows the bound, not the file.

#include <cstddef>
#include <string>

namespace rc::commonutils::files {

// At most `limit` bytes (rounded up to the last read) from the start of `path`; "" when it cannot
// be opened.
std::string ReadUpTo(const std::string& path, std::size_t limit);

}  // namespace rc::commonutils::files
