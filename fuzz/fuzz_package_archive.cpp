// The package archive reader against hostile archives: whatever the entries say, everything it
// writes stays inside its folder, is a regular file or a folder, carries no setuid, setgid or
// sticky bit, and all of it together stays within the bounds it was given: bytes, files, folders
// and depth.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "remotecontrol/package_archive.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The root is made once per process with mkdtemp and removed at exit. The inner static lets the
  // captureless atexit lambda reach the path.
  static const fs::path root = [] {
    std::string t = (fs::temp_directory_path() / "rc-fuzz-archive.XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    static fs::path made = t;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return made;
  }();
  const fs::path archive = root / "package.zip";
  const fs::path folder = root / "out";
  std::error_code ec;
  // The output folder is emptied before every input, so the counts below measure only this
  // archive.
  fs::remove_all(folder, ec);
  fs::create_directory(folder);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Bounds: 1 << 20 = 1048576 bytes, 64 files, 64 folders and 8 levels.
  constexpr std::uint64_t kBound = 1 << 20;
  constexpr std::size_t kEntries = 64, kFolders = 64, kDepth = 8;
  rc::agent::ReadZip(archive.string(), folder.string(),
                     {.maxBytes = kBound, .maxEntries = kEntries, .maxFolders = kFolders, .maxDepth = kDepth});

  // Anything in the root besides the archive and the output folder was written outside the folder.
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != archive && e.path() != folder) {
      std::fprintf(stderr, "written outside the folder: %s\n", e.path().c_str());
      std::abort();
    }
  }
  std::uint64_t written = 0;
  std::size_t files = 0, folders = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat, not stat, so a symbolic link is seen as a link and fails the file-or-folder check
    // instead of being followed.
    if (::lstat(it->path().c_str(), &st) != 0) std::abort();
    if (S_ISREG(st.st_mode)) written += static_cast<std::uint64_t>(st.st_size);
    files += S_ISREG(st.st_mode) ? 1 : 0;
    folders += S_ISDIR(st.st_mode) ? 1 : 0;
    // depth() is 0 for direct children of the folder, so kDepth 8 allows levels 0 through 7.
    if (static_cast<std::size_t>(it.depth()) >= kDepth) {
      std::fprintf(stderr, "deeper than %zu levels: %s\n", kDepth, it->path().c_str());
      std::abort();
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "not a file or folder: %s\n", it->path().c_str());
      std::abort();
    }
    // 07000 masks the setuid, setgid and sticky bits.
    if ((st.st_mode & 07000) != 0) {
      std::fprintf(stderr, "special mode bits: %s\n", it->path().c_str());
      std::abort();
    }
  }
  if (written > kBound) {
    std::fprintf(stderr, "unpacked past the bound: %llu bytes\n", static_cast<unsigned long long>(written));
    std::abort();
  }
  if (files > kEntries || folders > kFolders) {
    std::fprintf(stderr, "past the bounds: %zu files, %zu folders\n", files, folders);
    std::abort();
  }
  return 0;
}
