/*
 * Turns the agent's command-line arguments into Options and builds the usage text, with one
 * definition table driving both. Each text flag carries an accessor to its own Options field; the
 * single boolean flag writes isReboot directly. ParseArgs accepts -name or --name, with the value
 * either after '=' or as the next argument, and stops at the first argument that is not a flag or
 * at "--". An error puts the message plus the usage text in err with exit status 2, and -h or
 * -help put the usage in out with status 0. Otherwise exitStatus keeps its default, and main reads
 * a negative one as "go on".
 */
#include "remotecontrol/options.hpp"

#include <algorithm>
#include <functional>

namespace rc::agent {

namespace {

struct OptionDef {
  const char* name;
  const char* usage;
  bool boolean;
  // Null for the boolean row; Usage and ParseArgs call it only when boolean is false.
  std::function<std::string&(Options&)> text;  // for text options
};

const std::vector<OptionDef>& Definitions() {
  static const std::vector<OptionDef> defs = {
      {"productType", "Open As", false, [](Options& o) -> std::string& { return o.productType; }},
      {"isRolechange", "Has User Approval", false, [](Options& o) -> std::string& { return o.isRolechange; }},
      {"isDemoSession", "is demo session", false, [](Options& o) -> std::string& { return o.isDemoSession; }},
      {"email", "customer email address", false, [](Options& o) -> std::string& { return o.email; }},
      {"version", "System Type", false, [](Options& o) -> std::string& { return o.version; }},
      {"sessionType", "session type", false, [](Options& o) -> std::string& { return o.sessionType; }},
      {"applicationPath", "Directory path for remote support session", false,
       [](Options& o) -> std::string& { return o.applicationPath; }},
      {"isDemoTech", "is demo Tech", false, [](Options& o) -> std::string& { return o.isDemoTech; }},
      {"isReboot", "checking is session is reboot or not", true, nullptr},
  };
  return defs;
}

}  // namespace

// Only these exact spellings match, so "yes", "TRUE " or "" return false. On failure value is left
// untouched, which lets a caller keep its default.
bool ParseBoolStrict(const std::string& text, bool& value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (text == t) return value = true, true;
  for (const char* f : kFalse)
    if (text == f) return value = false, true;
  return false;
}

// True only for a productType that parses as true: "1" or "true" give true, while "" or "0" give
// false.
bool IsUiMode(const std::string& productType) {
  bool v = false;
  return ParseBoolStrict(productType, v) && v;
}

// Only "arm" and "arm64" map to "linux-arm"; every other value, including an empty one, gives
// "linux".
std::string OsType(const std::string& version) {
  return version == "arm" || version == "arm64" ? "linux-arm" : "linux";
}

std::string Usage(const std::string& program) {
  std::vector<const OptionDef*> sorted;
  for (const auto& d : Definitions()) sorted.push_back(&d);
  // Sorted by name so the listing does not depend on table order; with this table
  // "applicationPath" comes first and "version" last.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return std::string(a->name) < b->name; });
  const Options defaults;
  std::string out = "Usage of " + program + ":\n";
  for (const OptionDef* d : sorted) {
    out += "  -" + std::string(d->name);
    if (!d->boolean) out += " string";
    out += "\n    \t" + std::string(d->usage);
    if (!d->boolean) {
      // Defaults come from a default-constructed Options, read through the same accessor, and are
      // shown only when non-empty.
      Options copy = defaults;
      const std::string def = d->text(copy);
      if (!def.empty()) out += " (default \"" + def + "\")";
    }
    out += "\n";
  }
  return out;
}

ParseOutcome ParseArgs(const std::vector<std::string>& args, const std::string& program) {
  ParseOutcome r;
  auto fail = [&](const std::string& what) {
    r.err = what + "\n" + Usage(program);
    r.exitStatus = 2;
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing stops at the first argument that does not start with '-' or is just "-"; everything
    // from there on is ignored without error.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---x" or "-=x" that leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    // The split is at the first '=', so "-email=a=b" sets email to "a=b", and "-email=" gives an
    // explicit empty value.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const auto& defs = Definitions();
    const auto def = std::find_if(defs.begin(), defs.end(), [&](auto& d) { return name == d.name; });
    if (def == defs.end()) {
      // Help is checked only after the table lookup fails, so it can never shadow a defined flag.
      if (name == "h" || name == "help") {
        r.out = Usage(program);
        r.exitStatus = 0;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // The boolean never consumes the next argument. "-isReboot false" sets true, and parsing then
    // stops at "false" because it does not start with '-'. Only "-isReboot=false" clears it.
    if (def->boolean) {
      bool v = true;
      if (has_value && !ParseBoolStrict(value, v))
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      r.options.isReboot = v;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even if it looks like a flag, so "-email -version" sets email
      // to "-version".
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    def->text(r.options) = value;
  }
  return r;
}

}  // namespace rc::agent
