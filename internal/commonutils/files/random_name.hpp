#pragma once
// Random parts of names the agent makes for itself (temporary files, private folders), from the
// system's random source, so that nobody else can guess them.

#include <cstddef>
#include <string>
#include <string_view>

namespace rc::commonutils::files {

inline constexpr std::string_view kLowerAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";

// `count` characters, each one of `alphabet` (not empty).
std::string RandomChars(std::size_t count, std::string_view alphabet = kLowerAlnum);

}  // namespace rc::commonutils::files
