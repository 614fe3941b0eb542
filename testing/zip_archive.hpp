#pragma once
// ZIP archives for tests, built in a temporary file with libzip: each entry a name, its data and
// its Unix mode (type bits included; a folder's name ends in "/"). The caller links libzip.

#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"

namespace rc::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  mode_t mode = S_IFREG | 0644;
  bool stored = false;  // kept as it is rather than compressed
};

// The archive's bytes.
inline std::string ZipBytes(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = S_ISDIR(e.mode) ? zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8)
                                          : zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (S_ISDIR(e.mode)) zip_source_free(src);
    if (e.stored) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  zip_close(z);
  return ReadAll(path);
}

}  // namespace rc::testing
