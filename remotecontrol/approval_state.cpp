#include "remotecontrol/approval_state.hpp"

#include <unistd.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/JsonHelper/json_writer.hpp"
#include "internal/commonutils/files/in_file.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/conn/connection.hpp"

namespace rc::agent {

namespace {

constexpr const char* kApprovalStateTag = "main::SetValues::";
constexpr std::streamsize kMaxConfigBytes = 64 * 1024;

// The record of an approval configuration file, matched by key without regard to case; nothing
// when the file does not open. Text that does not decode gives an empty key.
std::optional<conn::TandorConfig> ReadApprovalConfig(const std::string& path) {
  commonutils::files::InFile in(path);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(kMaxConfigBytes), '\0');
  in.read(text.data(), kMaxConfigBytes);
  text.resize(static_cast<std::size_t>(in.gcount()));
  conn::TandorConfig config;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_object()) {
    for (auto it = json.begin(); it != json.end(); ++it) {
      std::string k = it.key();
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == "key" && it.value().is_string()) config.Key = it.value().get<std::string>();
    }
  }
  return config;
}

}  // namespace

std::string ApprovalConfigText(const std::string& sessionKey) {
  nlohmann::ordered_json j;
  j["Key"] = sessionKey;
  return jsonhelper::WriteCompact(j);
}

ApprovalDecision setValues(bool uiMode, const std::string& sessionType, const std::string& approvalConfigPath,
                           const std::string& roleChangeArgument, const std::string& sessionKey) {
  if (!uiMode) return {true, false};
  if (sessionType != "normal") {
    logger::Println(kApprovalStateTag, std::string("Session type service"));
    return {true, false};
  }
  logger::Println(kApprovalStateTag, std::string(" Checking If the session's are the same"));
  bool earlierApproval = false;
  if (const auto approved = ReadApprovalConfig(approvalConfigPath)) {
    if (!sessionKey.empty() && approved->Key == sessionKey) {
      logger::Println(kApprovalStateTag, std::string(" Same Session"));
      earlierApproval = true;
    } else {
      logger::Println(kApprovalStateTag, std::string("Session are not same removing congf file"));
      ::unlink(approvalConfigPath.c_str());
    }
  }
  if (roleChangeArgument.size() == 1) {
    return {earlierApproval || roleChangeArgument == "1", roleChangeArgument == "1"};
  }
  return {earlierApproval, false};
}

}  // namespace rc::agent
