/*
 * Builds a small HTML page that sends a browser on to an address, and writes it into a new private
 * folder of a given user. ForwardingPageText escapes the address twice, once for the attribute
 * places (the refresh and the link) and once for the script's string. MakeForwardingPage finds the
 * folder's owner, creates the folder in the home or else in the fallback, adds the page, and
 * returns the folder with the page's path.
 */
#include "remotecontrol/desktop/forwarding_page.hpp"

#include <unistd.h>

#include "internal/logger/logger.hpp"

namespace rc::desktop {

namespace {

constexpr const char* kPageTag = "RemoteControlAgent::handleUrl::";
constexpr const char* kPageName = "page.html";

// For an attribute value in double quotes.
std::string AttributeEscaped(const std::string& text) {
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
  const std::string attribute = AttributeEscaped(address);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + attribute + "\">\n"
         "<script>location.replace(\"" + ScriptEscaped(address) + "\");</script>\n"
         "</head><body><a href=\"" + attribute + "\">Continue</a></body></html>\n";
}

std::expected<ForwardingPage, std::string> MakeForwardingPage(const std::optional<commonutils::user::UserIdentity>& user,
                                                             const std::string& address, const std::string& fallback) {
  // With no user given, the owner is this process's effective user, looked up only for the home.
  const auto owner = user ? std::expected<commonutils::user::UserIdentity, std::string>(*user)
                          : commonutils::user::LookUpUser(::geteuid());
  std::expected<commonutils::user::UserPrivateFolder, std::string> folder =
      owner ? commonutils::user::UserPrivateFolder::Create(user, owner->home, kPageFolderPrefix) : std::unexpected(owner.error());
  // Any failure, a failed owner lookup included, leads to the fallback; the folder there is still
  // created for `user`.
  if (!folder) {
    logger::Println(kPageTag, std::string(" the page goes to the temporary folder, not the home "), folder.error());
    folder = commonutils::user::UserPrivateFolder::Create(user, fallback, kPageFolderPrefix);
    if (!folder) return std::unexpected(folder.error());
  }
  auto path = folder->Add(kPageName, ForwardingPageText(address));
  // A failed write leaves no empty folder behind: it is removed before the error is returned.
  if (!path) {
    folder->Remove();
    return std::unexpected(path.error());
  }
  return ForwardingPage{std::move(*folder), std::move(*path)};
}

}  // namespace rc::desktop
