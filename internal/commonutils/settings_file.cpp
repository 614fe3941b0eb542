/*
 * Reads the settings file from disk and writes a new one. LoadSettings uses stat to require a
 * regular file of at most 1 MiB before reading it, parses without exceptions, then decodes. Every
 * failure before decoding returns a default record with the error; a decode error returns the
 * partly filled record along with it. CreateSettingsJSON builds a record from text arguments,
 * writes compact JSON with WriteFileAtomic at mode 0600, and logs the outcome.
 */
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "internal/JsonHelper/json_writer.hpp"
#include "internal/commonutils/commonutilities.hpp"
#include "internal/commonutils/files/file_writer.hpp"
#include "internal/commonutils/files/in_file.hpp"
#include "internal/logger/logger.hpp"

namespace rc::commonutils {

using files::InFile;
using files::WriteFileAtomic;

namespace {
// Settings are a few hundred bytes; anything this large is not a settings file.
constexpr std::uintmax_t kMaxSettingsBytes = 1 << 20;
constexpr const char* kCreateTag = "Commonutilities::Createjson::";

// A decimal integer with an optional sign that fits 64 bits, else 0.
long long ParsePort(const std::string& text) {
  // from_chars does not accept a leading '+', so one is skipped by hand. "-5" gives -5; "44x3"
  // gives 0 because p stops before e; "" and "+" give 0 because b == e; out-of-range text sets ec
  // and also gives 0.
  long long v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  const auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return 0;
  return v;
}
}  // namespace

std::pair<SettingsJson, std::string> Commonutilities::LoadSettings(const std::string& path) const {
  SettingsJson settings;
  struct stat st {};
  // A missing file gives the strerror text, for example "No such file or directory".
  if (::stat(path.c_str(), &st) != 0) return {settings, "open " + path + ": " + std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return {settings, "read " + path + ": not a regular file"};
  // The size is checked before reading so a huge file is never loaded into memory.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsBytes) return {settings, "read " + path + ": file too large"};
  InFile in(path);
  if (!in) return {settings, "open " + path + ": " + std::strerror(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {settings, "read " + path + ": " + std::strerror(errno)};
  // With exceptions off, bad or empty text yields a discarded value instead of a throw.
  const auto json = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) return {settings, "invalid JSON in " + path};
  std::string err = DecodeSettings(json, settings);
  // When err is set, settings still holds every field that did decode.
  return {settings, err};
}

void Commonutilities::CreateSettingsJSON(const std::string& path, const std::string& key, const std::string& port,
                                         const std::string& primaryGateway, const std::string& secondaryGateway,
                                         const std::string& clientID, const std::string& webServerName,
                                         const std::string& authKey, const std::string& group,
                                         const std::string& authType) const {
  SettingsJson s;
  s.Key = key;
  s.ClientID = clientID;
  s.PrimaryGateway = primaryGateway;
  s.SecondaryGateway = secondaryGateway;
  s.Port = ParsePort(port);
  s.IsSSL = true;
  s.WebSocketUrlStr = "wss://" + primaryGateway + ":" + port + "/w_socket";
  s.WebServerName = webServerName;
  s.AuthKey = authKey;
  s.Group = group;
  s.AuthType = authType;
  // The file holds the session and authentication keys: owner-only, replaced in one step so a
  // failed write never leaves the agent without settings.
  const std::string err = WriteFileAtomic(path, jsonhelper::WriteCompact(ToJson(s)), 0600);
  if (!err.empty()) {
    logger::Println(kCreateTag, std::string("error creating json file "), err);
    return;
  }
  logger::Println(kCreateTag, std::string("settings file created"));
}

}  // namespace rc::commonutils
