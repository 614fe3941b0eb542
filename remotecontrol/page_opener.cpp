// Web pages opened on the customer's desktop, and the browser check for calls.

#include <algorithm>
#include <cctype>

#include "internal/commonutils/command_runner.hpp"
#include "internal/commonutils/display_env.hpp"
#include "remotecontrol/remotecontrolagent.hpp"

namespace rc::agent {

namespace {

// Only web pages are handed to the desktop's opener; anything else could start a program.
bool IsWebPage(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return url.find("://") != std::string::npos && (scheme == "https" || scheme == "http");
}

commonutils::RunResult RunOpener(const std::string& opener, const std::string& url) {
  commonutils::RunOptions options;
  options.timeout = std::chrono::minutes(2);
  options.env = commonutils::ProcessDisplayEnv().ChildEnv();
  return commonutils::RunProcess({opener, url}, options);
}

}  // namespace

void RemoteControlAgent::OpenPage(const std::string& url) {
  if (!IsWebPage(url)) {
    logger::Println("RemoteControlAgent::CloseAgent::", std::string(" refusing to open a page that is not http or https"));
    return;
  }
  // The opener runs on its own; the session end does not wait for the browser.
  std::thread([opener = common_.Tools.xdg_open, url] { RunOpener(opener, url); }).detach();
}

void RemoteControlAgent::handleUrl(const std::string& url) {
  constexpr const char* tag = "RemoteControlAgent::handleUrl::";
  if (!IsWebPage(url)) {
    logger::Println(tag, std::string(" error launching url "), std::string("not an http or https page"));
    return;
  }
  const commonutils::RunResult r = RunOpener(common_.Tools.xdg_open, url);
  if (r.status != 0) {
    logger::Println(tag, std::string(" error launching url "), r.error);
  } else {
    logger::Println(tag, std::string(" url launched"));
  }
}

std::string RemoteControlAgent::BrowserCallSupport() {
  constexpr const char* tag = "RemoteControlAgent::defaultBrowserCheck::";
  commonutils::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_output = 64 * 1024;
  options.env = commonutils::ProcessDisplayEnv().ChildEnv();
  const commonutils::RunResult r =
      commonutils::RunProcess({common_.Tools.xdg_settings, "get", "default-web-browser"}, options);
  if (r.status != 0) {
    logger::Println(tag, std::string(" unable to get default browser"));
    return "FALSE";
  }
  std::string browser = r.output;
  std::ranges::transform(browser, browser.begin(), [](unsigned char c) { return std::tolower(c); });
  if (browser.find("chrome") != std::string::npos || browser.find("firefox") != std::string::npos) {
    logger::Println(tag, std::string(" browser supports A&V call"));
    return "TRUE";
  }
  logger::Println(tag, std::string(" browser doesn't supports A&V call"));
  return "FALSE";
}

void RemoteControlAgent::defaultBrowserCheck(const std::string& callSupport) {
  constexpr const char* tag = "RemoteControlAgent::defaultBrowserCheck::";
  if (auto line = encoder_.AvCallBrowserCheck("CALL_SUPPORT_CHECK", callSupport)) {
    logger::Println(tag, std::string(" writing message"));
    WriteString(*line);
  } else {
    logger::Println(tag, std::string(" unable to parse string"));
  }
}

}  // namespace rc::agent
