/*
 * Checks ReadXauthCookie against authority files written by the real xauth tool and against
 * hand-cut byte copies. The fixture runs xauth on files in a temporary folder, either through its
 * add command or through nmerge with numeric lines for families that add cannot express. Cookies
 * are compared as lower-case hexadecimal, so each expectation names which of three distinct
 * cookies was picked, or none.
 */
#include "internal/commonutils/xauth/xauthority.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child_process.hpp"
#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"

namespace rc::commonutils::xauth {
namespace {

namespace fs = std::filesystem;

// Three distinct 16-byte cookies in the hexadecimal form xauth takes, so a result shows which
// entry was chosen.
constexpr const char* kMine = "00112233445566778899aabbccddeeff";
constexpr const char* kOther = "ffeeddccbbaa99887766554433221100";
constexpr const char* kWild = "0123456789abcdef0123456789abcdef";

// Obtained the same way as in the reader, so entries written with it count as this machine's own.
std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Turns each pair of hexadecimal digits into one byte; a trailing odd digit is ignored.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Two lower-case digits per byte, so "\x01\xff" becomes "01ff", matching the constants above.
std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

class XauthorityFile : public ::testing::Test {
 protected:
  // Runs xauth on the file `name` of the test's folder.
  void Xauth(const std::string& name, std::vector<std::string> args) {
    // -q silences xauth and -f names the file. argv[4] is the first extra argument, shown if xauth
    // fails.
    std::vector<std::string> argv = {"/usr/bin/xauth", "-q", "-f", Path(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = rc::testing::SpawnChild(argv);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(rc::testing::WaitChild(pid), 0) << argv[4];
  }
  // Adds entries given as xauth's numeric lines: family, then address, number, name and data,
  // each as a length and hexadecimal bytes.
  void NumericEntry(const std::string& name, const std::string& family, const std::string& address,
                    const std::string& number, const std::string& cookie) {
    const std::string list = Path(name + ".list");
    // 0012 is the 18-character length of the protocol name, and 0010 the 16 bytes of the 32-digit
    // cookie. Address and number lengths come from Hex4.
    std::ofstream(list) << family << " " << Hex4(address.size()) << " " << Hex(address) << " " << Hex4(number.size())
                        << " " << Hex(number) << " 0012 " << Hex("MIT-MAGIC-COOKIE-1") << " 0010 " << cookie << "\n";
    Xauth(name, {"nmerge", list});
  }
  // Four hexadecimal digits, so 18 becomes "0012".
  static std::string Hex4(std::size_t n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04zx", n);
    return buf;
  }
  std::string Path(const std::string& name) const { return (dir.path() / name).string(); }

  rc::testing::TempDir dir;
};

// Returns the data as hexadecimal, so it compares directly with the cookie constants.
std::optional<std::string> CookieOf(const std::string& path, const std::string& display) {
  const auto cookie = ReadXauthCookie(path, display);
  if (!cookie) return std::nullopt;
  EXPECT_EQ(cookie->name, "MIT-MAGIC-COOKIE-1");
  return Hex(cookie->data);
}

TEST_F(XauthorityFile, TakesTheEntryOfThisMachineOrOfAnyHostNeverAnotherHosts) {
  // Another machine's entry for the same display comes first, as in a file carried between hosts.
  Xauth("both", {"add", "otherhost/unix:7", ".", kOther});
  // ":7" gives an entry of this machine for display 7. "." names the MIT-MAGIC-COOKIE-1 protocol
  // for xauth.
  Xauth("both", {"add", ":7", ".", kMine});
  Xauth("other", {"add", "otherhost/unix:7", ".", kOther});
  // Family ffff (Wild) with an empty address fits any host asking for display 7.
  NumericEntry("wild", "ffff", "", "7", kWild);
  // Family 0100 (Local) under this machine's name with an empty number fits every display.
  NumericEntry("nonumber", "0100", HostName(), "", kMine);
  // "otherhost:7" takes the other machine's entry by address. In "other", ":7" finds nothing
  // because that Local entry is not under this machine's name. The last rows are malformed display
  // names and a missing file.
  const struct {
    const char* file;
    std::string display;
    std::optional<std::string> cookie;
  } cases[] = {
      {"both", ":7", kMine},
      {"both", ":7.0", kMine},
      {"both", "unix:7", kMine},
      {"both", "unix/:7", kMine},
      {"both", HostName() + ":7", kMine},
      {"both", "localhost:7", kMine},
      {"both", "otherhost:7", kOther},
      {"both", ":8", std::nullopt},
      {"other", ":7", std::nullopt},
      {"other", "otherhost:7", kOther},
      {"wild", ":7", kWild},
      {"wild", "anyhost:7", kWild},
      {"wild", ":8", std::nullopt},
      {"nonumber", ":3", kMine},
      {"both", "", std::nullopt},
      {"both", ":", std::nullopt},
      {"both", ":x", std::nullopt},
      {"both", "7", std::nullopt},
      {"missing", ":7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CookieOf(Path(c.file), c.display), c.cookie) << c.file << " " << c.display;
}

// Cutting at 1 byte stops inside the family, 8 inside the fields, and size - 1 inside the cookie
// data; none may yield a cookie.
TEST_F(XauthorityFile, ARecordCutShortIsNotTaken) {
  Xauth("good", {"add", ":7", ".", kMine});
  const std::string record = rc::testing::ReadAll(Path("good"));
  ASSERT_FALSE(record.empty());
  for (std::size_t cut : {std::size_t{1}, std::size_t{8}, record.size() - 1}) {
    std::ofstream(Path("cut"), std::ios::binary | std::ios::trunc) << record.substr(0, cut);
    EXPECT_EQ(CookieOf(Path("cut"), ":7"), std::nullopt) << cut;
  }
  // Whole records before the cut still count.
  std::ofstream(Path("tail"), std::ios::binary) << record << record.substr(0, record.size() - 3);
  // The first complete copy is found before the walk reaches the truncated one.
  EXPECT_EQ(CookieOf(Path("tail"), ":7"), kMine);
}

TEST_F(XauthorityFile, AFileTooLargeOrNotRegularIsRefused) {
  Xauth("good", {"add", ":7", ".", kMine});
  const std::string record = rc::testing::ReadAll(Path("good"));
  // A valid entry first, then more bytes than an authority file ever holds.
  {
    std::ofstream out(Path("large"), std::ios::binary);
    // Everything past the record is zero padding that pushes the file one record's size over the
    // limit.
    out << record << std::string(kMaxXauthFileBytes, '\0');
  }
  EXPECT_EQ(CookieOf(Path("large"), ":7"), std::nullopt);
  // Exactly at the limit is still read.
  {
    std::ofstream out(Path("limit"), std::ios::binary);
    out << record << std::string(kMaxXauthFileBytes - record.size(), '\0');
  }
  EXPECT_EQ(CookieOf(Path("limit"), ":7"), kMine);

  // Opening without blocking succeeds on a FIFO with no writer, and the regular-file check then
  // refuses it.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(CookieOf(Path("fifo"), ":7"), std::nullopt) << "a FIFO without a writer neither blocks nor counts";
  // A folder opens for reading but is not a regular file.
  EXPECT_EQ(CookieOf(dir.path().string(), ":7"), std::nullopt);
  // The host-and-number overload, with an empty host taken as local.
  EXPECT_EQ(ReadXauthCookie(Path("good"), "", 7)->data, Bytes(kMine));
  EXPECT_EQ(ReadXauthCookie("", ":7"), std::nullopt);
}

}  // namespace
}  // namespace rc::commonutils::xauth
