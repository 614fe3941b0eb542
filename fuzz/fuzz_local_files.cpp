// The files the agent reads at start: the settings file, the approval configuration and the
// version file, each with the input as its text. Each reader gives a bounded result or an
// error; a settings record the agent writes reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/commonutils/commonutilities.hpp"
#include "remotecontrol/approval_state.hpp"

#include "fuzz/fuzz_check.hpp"

namespace {

void Write(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzFolder folder("fuzz_files");
  static const std::string file = folder.File("input");
  static const std::string written = folder.File("written.json");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const rc::commonutils::Commonutilities common;

  // Settings: whatever was read is written back and reads back the same.
  Write(file, text);
  auto [settings, err] = common.LoadSettings(file);
  if (err.empty()) {
    std::filesystem::remove(written);
    common.CreateSettingsJSON(written, settings.Key, std::to_string(settings.Port), settings.PrimaryGateway,
                              settings.SecondaryGateway, settings.ClientID, settings.WebServerName,
                              settings.AuthKey, settings.Group, settings.AuthType);
    if (std::filesystem::exists(written)) {
      auto [again, err2] = common.LoadSettings(written);
      FUZZ_CHECK(err2.empty());
      FUZZ_CHECK(again.Key == settings.Key && again.PrimaryGateway == settings.PrimaryGateway &&
            again.SecondaryGateway == settings.SecondaryGateway && again.Port == settings.Port &&
            again.ClientID == settings.ClientID && again.AuthKey == settings.AuthKey &&
            again.Group == settings.Group && again.AuthType == settings.AuthType);
    }
  }

  // Version: one field of one line, never a line feed, "1.0.0.0" on any error. Only one carriage
  // return before the line feed belongs to the line end; others are characters of the version,
  // which travels JSON-escaped.
  auto [version, verr] = common.VersionChecker(file);
  FUZZ_CHECK(version.find('\n') == std::string::npos);
  if (verr.empty()) {
    FUZZ_CHECK(text.find(version) != std::string_view::npos);
  } else {
    FUZZ_CHECK(version == "1.0.0.0");
  }

  // Approval: the session goes on unasked only for the key the file holds, and a file for
  // another key is removed.
  const std::string key = "session-key";
  const auto decision = rc::agent::setValues(true, "normal", file, "", key);
  if (decision.continueWithoutConfirmation) {
    FUZZ_CHECK(text.find(key) != std::string_view::npos || text.find("\\u") != std::string_view::npos);
    FUZZ_CHECK(std::filesystem::exists(file));
  } else {
    FUZZ_CHECK(!std::filesystem::exists(file));
  }
  // The file the agent writes for a session key (printable ASCII) approves that key.
  std::string own_key(text.substr(0, 64));
  std::erase_if(own_key, [](char c) { return c < ' ' || c > '~'; });
  Write(file, rc::agent::ApprovalConfigText(own_key));
  if (!own_key.empty()) {
    FUZZ_CHECK(rc::agent::setValues(true, "normal", file, "", own_key).continueWithoutConfirmation);
  }
  return 0;
}
