/*
 * Converts the settings record and the service record to and from ordered JSON. Decoding walks the
 * object's keys in document order, picks a Field for each key and calls its store closure, which
 * writes into a record member captured by reference in Text, Flag or Integer. Because of those
 * references, a field list must not outlive its record; DecodeSettings and DecodeService build the
 * list and use it within one call. Encoding writes keys in a fixed order, and PutConnection
 * supplies the block the two records share: first in SettingsJson, after the first four keys in
 * ServiceJson.
 */
#include "internal/commonutils/settings.hpp"

#include <cctype>
#include <functional>
#include <limits>
#include <vector>

namespace rc::commonutils {

namespace {

// Lengths must match first; then each byte is compared after tolower. The cast to unsigned char
// keeps bytes above 127 out of tolower's undefined negative range.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One field of a record: its JSON key and how a JSON value is stored into it.
struct Field {
  const char* key;
  std::function<std::string(const nlohmann::ordered_json&)> store;
};

// A null value returns no error and leaves dst as it was. A value of another type also leaves dst
// untouched, and the error names its JSON type and the key.
Field Text(const char* key, std::string& dst) {
  return {key, [key, &dst](const nlohmann::ordered_json& v) -> std::string {
            if (v.is_null()) return "";
            if (!v.is_string()) return std::string("cannot decode ") + v.type_name() + " into text field " + key;
            dst = v.get<std::string>();
            return "";
          }};
}

Field Flag(const char* key, bool& dst) {
  return {key, [key, &dst](const nlohmann::ordered_json& v) -> std::string {
            if (v.is_null()) return "";
            if (!v.is_boolean()) return std::string("cannot decode ") + v.type_name() + " into flag field " + key;
            dst = v.get<bool>();
            return "";
          }};
}

// Integer JSON numbers are stored. A float such as 443.5 or a string such as "443" is an error,
// and dump() puts the offending value itself into the text.
Field Integer(const char* key, long long& dst) {
  return {key, [key, &dst](const nlohmann::ordered_json& v) -> std::string {
            if (v.is_null()) return "";
            if (v.is_number_integer()) {
              dst = v.get<long long>();
              return "";
            }
            if (v.is_number_unsigned() && v.get<unsigned long long>() <= std::numeric_limits<long long>::max()) {
              dst = static_cast<long long>(v.get<unsigned long long>());
              return "";
            }
            return std::string("cannot decode ") + v.dump() + " into integer field " + key;
          }};
}

std::string Decode(const nlohmann::ordered_json& object, const std::vector<Field>& fields) {
  // An array or a scalar is refused before any field is touched, so the record keeps its earlier
  // values.
  if (!object.is_object()) return std::string("cannot decode ") + object.type_name() + " into the settings record";
  std::string first_error;
  // Document order, so that of two keys naming one field the later one wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    // An exact key match ends the search. Otherwise the first case-folded match is kept while the
    // loop still looks for an exact one, so "port" fills Port.
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (it.key() == f.key) {
        match = &f;
        break;
      }
      if (!match && EqualFold(it.key(), f.key)) match = &f;
    }
    // Keys with no Field, such as "Extra" in the tests, are skipped silently.
    if (!match) continue;
    std::string err = match->store(it.value());
    // Only the first error is kept, but every later key is still stored, so one bad field does not
    // stop the rest.
    if (!err.empty() && first_error.empty()) first_error = std::move(err);
  }
  return first_error;
}

// The connection fields both records hold, in the order both files give them.
template <class Record>
void PutConnection(nlohmann::ordered_json& j, const Record& s) {
  // operator[] on ordered_json appends each new key, so the order of these lines is the order in
  // the file. The key "WebsocketUrl" is spelled differently from the member WebSocketUrlStr.
  j["Key"] = s.Key;
  j["ClientID"] = s.ClientID;
  j["PrimaryGateway"] = s.PrimaryGateway;
  j["SecondaryGateway"] = s.SecondaryGateway;
  j["Port"] = s.Port;
  j["IsSSL"] = s.IsSSL;
  j["WebsocketUrl"] = s.WebSocketUrlStr;
  j["WebServerName"] = s.WebServerName;
}

}  // namespace

// Writes the connection block first, then the rest. The tests compare this exact order byte for
// byte.
nlohmann::ordered_json ToJson(const SettingsJson& s) {
  nlohmann::ordered_json j;
  PutConnection(j, s);
  j["AuthKey"] = s.AuthKey;
  j["Group"] = s.Group;
  j["M1"] = s.M1;
  j["M2"] = s.M2;
  j["M3"] = s.M3;
  j["DownloadServer"] = s.DownloadServer;
  j["AuthType"] = s.AuthType;
  return j;
}

// Port goes through to_string and IsSSL is spelled true or false; every text field is copied as it
// is.
std::string log_text(const SettingsJson& s) {
  return "{ClientID:" + s.ClientID + " PrimaryGateway:" + s.PrimaryGateway + " SecondaryGateway:" +
         s.SecondaryGateway + " Port:" + std::to_string(s.Port) + " IsSSL:" + (s.IsSSL ? "true" : "false") +
         " WebsocketUrl:" + s.WebSocketUrlStr + " WebServerName:" + s.WebServerName + " Group:" + s.Group +
         " M1:" + s.M1 + " M2:" + s.M2 + " M3:" + s.M3 + " DownloadServer:" + s.DownloadServer +
         " AuthType:" + s.AuthType + "}";
}

// Writes the keys isRestart and isReboot with a lower-case first letter; decoding reads them back
// in any case.
nlohmann::ordered_json ToJson(const ServiceJson& s) {
  nlohmann::ordered_json j;
  j["Email"] = s.Email;
  j["Version"] = s.Version;
  j["UsrDir"] = s.UsrDir;
  j["isRestart"] = s.IsRestart;
  PutConnection(j, s);
  j["isReboot"] = s.IsReboot;
  j["Group"] = s.Group;
  j["AuthKey"] = s.AuthKey;
  j["AuthType"] = s.AuthType;
  return j;
}

// The vector lists every SettingsJson member once, so keys outside it are ignored.
std::string DecodeSettings(const nlohmann::ordered_json& object, SettingsJson& r) {
  return Decode(object, {Text("Key", r.Key), Text("ClientID", r.ClientID), Text("PrimaryGateway", r.PrimaryGateway),
                         Text("SecondaryGateway", r.SecondaryGateway), Integer("Port", r.Port),
                         Flag("IsSSL", r.IsSSL), Text("WebsocketUrl", r.WebSocketUrlStr),
                         Text("WebServerName", r.WebServerName), Text("AuthKey", r.AuthKey), Text("Group", r.Group),
                         Text("M1", r.M1), Text("M2", r.M2), Text("M3", r.M3),
                         Text("DownloadServer", r.DownloadServer), Text("AuthType", r.AuthType)});
}

std::string DecodeService(const nlohmann::ordered_json& object, ServiceJson& r) {
  return Decode(object, {Text("Email", r.Email), Text("Version", r.Version), Text("UsrDir", r.UsrDir),
                         Flag("isRestart", r.IsRestart), Text("Key", r.Key), Text("ClientID", r.ClientID),
                         Text("PrimaryGateway", r.PrimaryGateway), Text("SecondaryGateway", r.SecondaryGateway),
                         Integer("Port", r.Port), Flag("IsSSL", r.IsSSL), Text("WebsocketUrl", r.WebSocketUrlStr),
                         Text("WebServerName", r.WebServerName), Flag("isReboot", r.IsReboot), Text("Group", r.Group),
                         Text("AuthKey", r.AuthKey), Text("AuthType", r.AuthType)});
}

}  // namespace rc::commonutils
