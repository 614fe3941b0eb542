#pragma once
// What a package archive lists, known before the ZIP library reads a directory.

#include <cstdint>
#include <expected>
#include <string>

namespace rc::agent {

// The most entries that the ZIP library would list for the archive. The library tries every end
// record it finds at the archive's end and reads the directory of each with the count that record
// gives, or, when a Zip64 locator stands right before it, the count of the Zip64 end record that
// the locator names; where a directory has room for more headers than that count, the library
// reads on past it, so there the headers themselves are counted, up to `most` + 1. An error when
// the archive's end cannot be read, or when the directory of the end record that ends the file
// cannot be counted; a directory of another end record that cannot be counted (that of an archive
// stored inside this one) lists nothing, as the library takes nothing from it.
std::expected<std::uint64_t, std::string> ListedEntries(const std::string& archivePath, std::uint64_t most);

}  // namespace rc::agent
