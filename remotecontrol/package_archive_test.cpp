// The package archive reader: what folders cost, the stop, and the entry count read from the
// archive's end and directory before the ZIP library reads the directory.

#include "remotecontrol/package_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "testing/zip_archive.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;
using Entry = testing::ZipEntry;

// `n` nested folders, as the start of an entry's name.
std::string Folders(std::size_t n) {
  std::string name;
  for (std::size_t i = 0; i < n; ++i) name += "d/";
  return name;
}

std::size_t FoldersBelow(const fs::path& folder) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    n += it->is_directory() ? 1 : 0;
  }
  return n;
}

// An archive in a temporary folder and the folder it unpacks into.
struct Unpacking {
  explicit Unpacking(const std::string& bytes) {
    std::ofstream(archive, std::ios::binary) << bytes;
    fs::create_directories(folder);
  }
  ExtractResult Run(const ExtractLimits& limits = {}) const {
    return ReadZip(archive.string(), folder.string(), limits);
  }
  testing::TempDir dir;
  fs::path archive = dir.path() / "package.zip";
  fs::path folder = dir.path() / "files";
};

// A folder entry, and each folder made for a file's path, is charged to the package's bounds.
TEST(PackageArchive, FoldersAreChargedToTheBounds) {
  // Trees within the depth: 400 x 30 folders, more than the package may make.
  std::vector<Entry> manyFolders;
  for (int i = 0; i < 400; ++i) manyFolders.push_back({"t" + std::to_string(i) + "/" + Folders(29) + "f", ""});
  const std::string tooDeep = "package entry deeper than " + std::to_string(kMaxPackageDepth) + " levels: ";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;  // how a bound refuses the whole package; empty: unpacked
  };
  const Case cases[] = {
      // The depth of an entry is the number of elements of its name, its own included.
      {"a file at the deepest level", {{Folders(kMaxPackageDepth - 1) + "f", "x"}}, ""},
      {"a folder entry at the deepest level", {{Folders(kMaxPackageDepth), "", S_IFDIR | 0755}}, ""},
      {"a file one level deeper", {{Folders(kMaxPackageDepth) + "f", "x"}}, tooDeep},
      {"a folder entry one level deeper", {{Folders(kMaxPackageDepth + 1), "", S_IFDIR | 0755}}, tooDeep},
      {"a file a thousand levels deep", {{Folders(999) + "f", ""}}, tooDeep},
      {"more folders than the package may make", manyFolders,
       "package makes more than " + std::to_string(kMaxPackageFolders) + " folders"},
  };
  for (const auto& c : cases) {
    const Unpacking u(testing::ZipBytes(c.entries));
    const ExtractResult r = u.Run();
    EXPECT_EQ(r.ok(), c.error.empty()) << c.what << ": " << r.error;
    EXPECT_TRUE(r.error.starts_with(c.error)) << c.what << ": " << r.error;
    EXPECT_LE(FoldersBelow(u.folder), kMaxPackageFolders) << c.what;
    if (c.error == tooDeep) {
      EXPECT_EQ(FoldersBelow(u.folder), 0u) << c.what << ": refused before a folder is made";
    }
  }
}

// A stop is seen at the next entry, also when no entry holds data.
TEST(PackageArchive, AStopEndsTheExtractionAtTheNextEntry) {
  std::vector<Entry> folders;
  for (int i = 0; i < 50; ++i) folders.push_back({"d" + std::to_string(i) + "/", "", S_IFDIR | 0755});
  for (int i = 0; i < 50; ++i) folders.push_back({"p" + std::to_string(i) + "/q/r", ""});
  const Unpacking u(testing::ZipBytes(folders));
  std::stop_source stop;
  stop.request_stop();
  ExtractLimits limits;
  limits.stop = stop.get_token();
  const ExtractResult r = u.Run(limits);
  EXPECT_EQ(r.error, "extraction stopped");
  EXPECT_EQ(FoldersBelow(u.folder), 0u);
}

// `bytes` little-endian bytes of `value`, as the archive's records hold numbers.
std::string Le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
  return out;
}
std::uint64_t ReadLe(const std::string& zip, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(zip[at + i]);
  return value;
}

std::size_t EndRecord(const std::string& zip) { return zip.rfind(std::string("PK\x05\x06", 4)); }

// The archive's end record with another entry count (this disk's and the whole).
std::string Announcing(std::string zip, std::uint16_t entries) {
  zip.replace(EndRecord(zip) + 8, 4, Le(entries, 2) + Le(entries, 2));
  return zip;
}

// The archive with a Zip64 end record and its locator before the end record, announcing
// `entries`; the end record's own counts then say 0xffff, as when they overflow.
std::string AnnouncingZip64(std::string zip, std::uint64_t entries) {
  const std::size_t end = EndRecord(zip);
  const std::string record = std::string("PK\x06\x06", 4) + Le(44, 8) + Le(45, 2) + Le(45, 2) + Le(0, 4) + Le(0, 4) +
                             Le(entries, 8) + Le(entries, 8) + Le(ReadLe(zip, end + 12, 4), 8) +
                             Le(ReadLe(zip, end + 16, 4), 8);
  const std::string locator = std::string("PK\x06\x07", 4) + Le(0, 4) + Le(end, 8) + Le(1, 4);
  zip.replace(end + 8, 4, Le(0xffff, 2) + Le(0xffff, 2));
  return zip.insert(end, record + locator);
}

// An end record like the archive's own, announcing `entries`.
std::string EndRecordLike(const std::string& zip, std::uint16_t entries) {
  const std::size_t end = EndRecord(zip);
  return std::string("PK\x05\x06", 4) + Le(0, 4) + Le(entries, 2) + Le(entries, 2) + zip.substr(end + 12, 8) +
         Le(0, 2);
}

// A second end record in the archive's comment, after the real one: the ZIP library tries every
// one it finds.
std::string WithEndRecordInComment(std::string zip, std::uint16_t entries) {
  const std::string fake = EndRecordLike(zip, entries);
  zip.replace(EndRecord(zip) + 20, 2, Le(fake.size(), 2));
  return zip + fake;
}

// A second end record right before the real one.
std::string WithEndRecordBefore(std::string zip, std::uint16_t entries) {
  const std::string fake = EndRecordLike(zip, entries);
  return zip.insert(EndRecord(zip), fake);
}

// The entry count is taken from the archive's end, from every end record there, before the ZIP
// library reads the directory: what the library would make of it does not matter.
TEST(PackageArchive, EntryCountIsReadFromTheArchivesEnd) {
  const std::string small = testing::ZipBytes({{"install.bin", "#!/bin/sh\n"}, {"lib/a", "a"}});
  std::vector<Entry> many;
  for (std::size_t i = 0; i <= kMaxPackageEntries; ++i) many.push_back({std::to_string(i), ""});
  struct Case {
    const char* what;
    std::string archive;
  };
  const Case cases[] = {
      {"an end record announcing 20,000 entries", Announcing(small, 20000)},
      {"a Zip64 end record announcing 3 million entries", AnnouncingZip64(small, 3'000'000)},
      {"an end record in the comment announcing 20,000 entries", WithEndRecordInComment(small, 20000)},
      {"an end record before the real one announcing 20,000 entries", WithEndRecordBefore(small, 20000)},
      {"one entry more than the bound", testing::ZipBytes(many)},
  };
  const std::string refused = "package holds more than " + std::to_string(kMaxPackageEntries) + " entries";
  for (const auto& c : cases) {
    const Unpacking u(c.archive);
    const ExtractResult r = u.Run();
    EXPECT_EQ(r.error, refused) << c.what;
    EXPECT_TRUE(fs::is_empty(u.folder)) << c.what;
  }
  // The records as written announce what the archive holds, also where long names leave room in
  // the directory for more headers than its count.
  EXPECT_TRUE(Unpacking(AnnouncingZip64(small, 2)).Run().ok());
  EXPECT_TRUE(Unpacking(small).Run().ok());
  const std::string longNames =
      testing::ZipBytes({{std::string(200, 'n'), "a"}, {"lib/" + std::string(200, 'm'), "b"}, {"c", "c"}});
  EXPECT_TRUE(Unpacking(longNames).Run().ok());
  EXPECT_TRUE(Unpacking(AnnouncingZip64(longNames, 3)).Run().ok());
  // An archive stored whole as the last entry brings its own end record into the package's end;
  // its directory, placed as in the archive it ends, is none of the package's.
  const std::string nested =
      testing::ZipBytes({{"install.bin", "#!/bin/sh\n"}, {"bundle.zip", longNames, S_IFREG | 0644, true}});
  ASSERT_NE(nested.find(longNames), std::string::npos) << "the archive inside is stored as it is";
  const Unpacking withNested(nested);
  const ExtractResult r = withNested.Run();
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(testing::ReadAll(withNested.folder / "bundle.zip"), longNames);
}

constexpr std::size_t kCentralLength = 46;

// A central header of 46 bytes without name, extra field or comment, or with a name of
// `nameLength` bytes that are not there; no entry stands behind it.
std::string CentralHeader(std::uint16_t nameLength = 0) {
  return std::string("PK\x01\x02", 4) + std::string(24, '\0') + Le(nameLength, 2) + std::string(16, '\0');
}

// An archive of nothing but a directory at its start holding `directory`, then an end record
// announcing `entries` and the directory's size (`size`, or its real one).
std::string DirectoryOnly(const std::string& directory, std::uint16_t entries, std::uint32_t size = 0) {
  return directory + "PK\x05\x06" + Le(0, 4) + Le(entries, 2) + Le(entries, 2) +
         Le(size ? size : directory.size(), 4) + Le(0, 4) + Le(0, 2);
}

std::string Headers(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += CentralHeader();
  return out;
}

// The ZIP library reads a directory past the count of its end record while headers follow (the
// count of an old tool's archive of 65,536 entries or more is the true one modulo 65,536), and
// holds all it read. The headers are counted first, to one past the bound: the library never
// reaches the header that would make it fail, so the refusal is the count's.
TEST(PackageArchive, HeadersPastTheEndRecordsCountAreCountedBeforeTheLibraryReadsThem) {
  const std::string refused = "package holds more than " + std::to_string(kMaxPackageEntries) + " entries";
  const std::string notAHeader(kCentralLength, 'x');
  const std::string justPastTheBound = Headers(kMaxPackageEntries + 1) + notAHeader;
  {
    const Unpacking u(DirectoryOnly(justPastTheBound, 5));
    EXPECT_EQ(u.Run().error, refused);
  }
  {
    // With a bound of its own: the count is the bound's, not a fixed one.
    const Unpacking u(DirectoryOnly(Headers(4) + notAHeader, 1));
    EXPECT_EQ(u.Run({.maxEntries = 3}).error, "package holds more than 3 entries");
  }
}

// A directory that has room for more headers than its count and cannot be counted refuses the
// package before the library reads it: the count is taken from the file, whatever sizes the
// records announce.
TEST(PackageArchive, ADirectoryThatCannotBeCountedRefusesThePackage) {
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      {"a second header without its signature", DirectoryOnly(CentralHeader() + std::string(kCentralLength, 'x'), 1),
       "package directory broken at entry 1: no central header"},
      {"a second header whose name runs past the directory", DirectoryOnly(Headers(2) + CentralHeader(500), 1),
       "package directory broken at entry 2: header past the directory's end"},
      {"a short rest after the headers", DirectoryOnly(Headers(2) + std::string(kCentralLength - 1, 'x'), 1),
       "package directory broken at entry 2: header past the directory's end"},
      {"a directory announcing 4 GiB in a small file", DirectoryOnly(Headers(2), 1, 0xffff'fff0),
       "package directory past the archive's end"},
  };
  for (const auto& c : cases) {
    const Unpacking u(c.archive);
    EXPECT_EQ(u.Run().error, c.error) << c.what;
  }
}

}  // namespace
}  // namespace rc::agent
