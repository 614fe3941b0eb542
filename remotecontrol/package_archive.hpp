#pragma once
// Extraction of the unattended-access package archive.

#include <string>

namespace rc::agent {

// Names and modes of the archive's entries become files of `folder`, each created new.
struct ExtractResult {
  int written = 0;
  int failed = 0;     // refused or failed entries
  std::string error;  // the archive itself could not be read
  bool ok() const { return error.empty() && failed == 0; }
};
ExtractResult ReadZip(const std::string& archive, const std::string& folder);

}  // namespace rc::agent
