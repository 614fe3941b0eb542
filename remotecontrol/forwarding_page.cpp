/*
 * Builds the page that forwards a browser to an address and manages its folder. ForwardingPageText
 * escapes the address separately for the refresh attribute, the script string and the link. Create
 * opens `root` as a directory descriptor, makes a randomly named 0700 folder through it, writes
 * the page with O_EXCL and O_NOFOLLOW, and sets modes and ownership only as the last steps. Any
 * failure after the folder exists calls Remove, which unlinks through the held descriptors and
 * clears them. RemoverArgv builds a shell command that deletes the folder after a delay.
 */
#include "remotecontrol/forwarding_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "internal/commonutils/errno_text.hpp"
#include "internal/commonutils/random_name.hpp"
#include "internal/commonutils/write_all.hpp"

namespace rc::agent {

namespace {

using commonutils::ErrnoText;
using commonutils::WriteAll;

// Folder names are this prefix followed by 24 characters from the hex digits.
constexpr const char* kFolderPrefix = "quvotandor-page.";
constexpr const char* kPageName = "page.html";
// Folder names tried before giving up: each is new and random, so a clash means someone else
// keeps making them.
constexpr int kNameAttempts = 16;

std::string RandomName() { return kFolderPrefix + commonutils::RandomChars(24, "0123456789abcdef"); }

// For an attribute value in double quotes.
std::string AttributeEscaped(const std::string& text) {
  // Each character maps on its own, so an `&` that is already present is not escaped twice:
  // `a"b&c` becomes `a&quot;b&amp;c`.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// For the body of a script's string in double quotes: nothing in it can end the string or the
// script element.
std::string ScriptEscaped(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '/') {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string ForwardingPageText(const std::string& address) {
  // Escaped once and used for both the refresh URL and the link's href.
  const std::string attribute = AttributeEscaped(address);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + attribute + "\">\n"
         "<script>location.replace(\"" + ScriptEscaped(address) + "\");</script>\n"
         "</head><body><a href=\"" + attribute + "\">Continue</a></body></html>\n";
}

std::expected<ForwardingPage, std::string> ForwardingPage::Create(const std::string& root, const std::string& address,
                                                                  const User& user) {
  ForwardingPage page;
  // Every later step works relative to this descriptor rather than to the `root` path.
  page.root_ = commonutils::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!page.root_) return std::unexpected(ErrnoText(root));
  // Only EEXIST leads to another name. Any other mkdirat error returns at once, with no folder
  // made. After 16 clashes the attempt gives up.
  for (int attempt = 0; attempt < kNameAttempts && page.folderName_.empty(); ++attempt) {
    const std::string name = RandomName();
    if (::mkdirat(page.root_.get(), name.c_str(), 0700) == 0) page.folderName_ = name;
    else if (errno != EEXIST) return std::unexpected(ErrnoText(root));
  }
  if (page.folderName_.empty()) return std::unexpected(root + ": no new folder name left");
  // These paths are for the opener and RemoverArgv; the code itself works through descriptors.
  page.folder_ = root + "/" + page.folderName_;
  page.path_ = page.folder_ + "/" + kPageName;
  page.folderFd_ = commonutils::UniqueFd(
      ::openat(page.root_.get(), page.folderName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!page.folderFd_) {
    // The error text is taken before Remove, whose own calls may change errno.
    const std::string error = ErrnoText(page.folder_);
    page.Remove();
    return std::unexpected(error);
  }

  // O_EXCL makes the open fail if anything, a link included, already has the page's name.
  commonutils::UniqueFd file(
      ::openat(page.folderFd_.get(), kPageName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Lets Remove unlink the page only when this call created it.
  page.fileMade_ = static_cast<bool>(file);
  // Given away last: until then only this process can reach the folder.
  const bool made = file && WriteAll(file.get(), ForwardingPageText(address)) && ::fchmod(file.get(), 0600) == 0 &&
                    ::fchmod(page.folderFd_.get(), 0700) == 0 &&
                    (!user || (::fchown(file.get(), user->uid, user->gid) == 0 &&
                               ::fchown(page.folderFd_.get(), user->uid, user->gid) == 0));
  if (!made) {
    const std::string error = ErrnoText(page.path_);
    page.Remove();
    return std::unexpected(error);
  }
  return page;
}

void ForwardingPage::Remove() {
  // The page goes first, because removing the folder needs it to be empty.
  if (folderFd_ && fileMade_) ::unlinkat(folderFd_.get(), kPageName, 0);
  // A folder no longer there, or something else by its name, stays as it is.
  if (root_ && !folderName_.empty()) ::unlinkat(root_.get(), folderName_.c_str(), AT_REMOVEDIR);
  // With the name and descriptors cleared, a second Remove does nothing; `folder_` and `path_`
  // keep their values.
  fileMade_ = false;
  folderName_.clear();
  folderFd_.reset();
  root_.reset();
}

std::vector<std::string> ForwardingPage::RemoverArgv(std::chrono::milliseconds delay) const {
  // A negative delay counts as 0. For 1500 ms the argument is "1.500"; for 5 ms the fraction "5"
  // is padded to "005", giving "0.005".
  const auto ms = std::max<std::int64_t>(0, delay.count());
  std::string fraction = std::to_string(ms % 1000);
  fraction.insert(0, 3 - fraction.size(), '0');
  // The folder travels as `$2` rather than inside the script text, so the shell never parses its
  // characters, and `--` stops rm from taking it as an option. The fifth element becomes `$0`. rm
  // runs only if sleep succeeds.
  return {"/bin/sh", "-c", "/bin/sleep \"$1\" && exec /bin/rm -rf -- \"$2\"", "quvotandor-page-remover",
          std::to_string(ms / 1000) + "." + fraction, folder_};
}

}  // namespace rc::agent
