#pragma once
// Folders to send travel as one ZIP archive of stored entries. Each archive is a new file named
// "FileDownload.zip" in a private folder of its own, removed once its transfer no longer needs it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "internal/commonutils/user/session_paths.hpp"

namespace rc::agent {

struct ZipOptions {
  // The file data one archive may hold.
  std::uint64_t maxSize = 5368709120ULL;
  // Where the private archive folders are made; empty: the system's temporary folder.
  std::filesystem::path privateRoot;
  // Where the archive folders are entered as the session's; none: the process's own.
  commonutils::user::SessionPaths* sessionPaths = nullptr;
};

class FolderArchives {
 public:
  // `tellUi` writes one raw line to the desktop UI.
  FolderArchives(ZipOptions options, std::function<void(const std::string&)> tellUi);
  ~FolderArchives();  // removes the archives still pending
  FolderArchives(const FolderArchives&) = delete;
  FolderArchives& operator=(const FolderArchives&) = delete;

  // Packs the paths of a send request ("<command> <encoded path>... <last word>") into a new
  // archive and returns the request rewritten to name that archive instead. A file that would
  // take the archive past its limit ends the packing before it is copied; the archive holds what
  // came before. An archive that cannot be made or written is removed. Either way the UI is told
  // "MAX_ZIP_SIZE". A stop ends the packing at once and removes its archive.
  std::expected<std::string, std::string> ZipFolder(const std::string& request, std::stop_token stop = {});
  // Removes the archive at `path` when it is one of ours still pending; otherwise nothing.
  void DeleteFolderAsZip(const std::string& path);
  bool IsPending(const std::string& path) const;

 private:
  const ZipOptions options_;
  const std::function<void(const std::string&)> tellUi_;
  mutable std::mutex mu_;
  std::set<std::string> isFAZ_;  // archives made and not yet removed
};

}  // namespace rc::agent
