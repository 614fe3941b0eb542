#pragma once
// The settings file written by the launcher and the service hand-over record.

#include <nlohmann/json.hpp>

#include <string>

namespace rc::commonutils {

struct SettingsJson {
  std::string Key;
  std::string ClientID;
  std::string PrimaryGateway;
  std::string SecondaryGateway;
  long long Port = 0;
  bool IsSSL = false;
  std::string WebSocketUrlStr;
  std::string WebServerName;
  std::string AuthKey;
  std::string Group;
  std::string M1;
  std::string M2;
  std::string M3;
  std::string DownloadServer;
  std::string AuthType;

  bool operator==(const SettingsJson&) const = default;
};

// The record in file order.
nlohmann::ordered_json ToJson(const SettingsJson& s);
// Log form: every field but the session key and the authentication key.
std::string log_text(const SettingsJson& s);

struct ServiceJson {
  std::string Email;
  std::string Version;
  std::string UsrDir;
  bool IsRestart = false;
  std::string Key;
  std::string ClientID;
  std::string PrimaryGateway;
  std::string SecondaryGateway;
  long long Port = 0;
  bool IsSSL = false;
  std::string WebSocketUrlStr;
  std::string WebServerName;
  bool IsReboot = false;
  std::string Group;
  std::string AuthKey;
  std::string AuthType;
};

nlohmann::ordered_json ToJson(const ServiceJson& s);

// Reads a JSON object into `record`'s fields: keys match without regard to letter case, unknown
// keys are ignored, null leaves a field as it is. Returns the first type error (the other fields
// are still filled), or an empty text.
std::string DecodeSettings(const nlohmann::ordered_json& object, SettingsJson& record);
std::string DecodeService(const nlohmann::ordered_json& object, ServiceJson& record);

}  // namespace rc::commonutils
