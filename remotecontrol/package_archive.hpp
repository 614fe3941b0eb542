#pragma once
// Extraction of the unattended-access package archive.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

namespace rc::agent {

// The most one package may unpack to: its files' bytes in all, its entries (as the archive's end
// records announce them, or its directories hold them where they hold more), the folders it makes
// (folder entries and the folders of a file's path) and the elements of an entry's name, its own
// included. A package past any is refused whole.
inline constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{256} << 20;
inline constexpr std::size_t kMaxPackageEntries = 10000;
inline constexpr std::size_t kMaxPackageFolders = 10000;
inline constexpr std::size_t kMaxPackageDepth = 32;

struct ExtractLimits {
  std::uint64_t maxBytes = kMaxExtractedBytes;
  std::size_t maxEntries = kMaxPackageEntries;
  std::size_t maxFolders = kMaxPackageFolders;
  std::size_t maxDepth = kMaxPackageDepth;
  // Ends the extraction at the next entry, folder or block of data.
  std::stop_token stop;
};

// Names and modes of the archive's entries become files of `folder`, each created new.
struct ExtractResult {
  int written = 0;
  int failed = 0;     // refused or failed entries
  std::string error;  // the archive could not be read, passed a bound or was stopped
  bool ok() const { return error.empty() && failed == 0; }
};
ExtractResult ReadZip(const std::string& archive, const std::string& folder, const ExtractLimits& limits = {});

}  // namespace rc::agent
