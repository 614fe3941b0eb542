// Web pages opened on the customer's desktop, and the browser check for calls.

#include <algorithm>
#include <cctype>
#include <memory>

#include "internal/commonutils/desktop_user/desktop_program.hpp"
#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "remotecontrol/desktop/forwarding_page.hpp"
#include "remotecontrol/remotecontrolagent.hpp"

namespace rc::agent {

namespace {

constexpr const char* kUrlTag = "RemoteControlAgent::handleUrl::";

// Only web pages are handed to the desktop's opener; anything else could start a program.
bool IsWebPage(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return url.find("://") != std::string::npos && (scheme == "https" || scheme == "http");
}

}  // namespace

// The opener may stay as long as the browser it starts (the customer's view of the technician's
// screen after a role change): it is the desktop user's, and nothing here ever ends it.
std::expected<void, std::string> RemoteControlAgent::StartOpener(const std::string& url,
                                                                 desktop::DesktopLauncher::Ended onEnd) {
  return openers_.Start({common_.Tools.xdg_open, url}, std::move(onEnd));
}

// The opener is given the path of a forwarding page instead of the address. The page stays a
// while after the opener ended, for a browser it handed the page to, and no longer than that
// after the opener's time to read it, for an opener that stays as long as its browser; the user's
// own remover then takes it away, also when the agent has ended.
std::expected<void, std::string> RemoteControlAgent::StartForwardingOpener(const std::string& url,
                                                                           desktop::DesktopLauncher::Ended onEnd) {
  auto program = commonutils::desktop_user::PrepareDesktopProgram(commonutils::display::ProcessDisplayEnv().Get());
  if (!program) return std::unexpected(program.error());
  auto page = desktop::MakeForwardingPage(program->user, url, timing_.system.pageRoot);
  if (!page) {
    program->RemoveFiles();
    return std::unexpected("forwarding page: " + page.error());
  }
  return openers_.StartPrepared(std::move(*program), {common_.Tools.xdg_open, page->path}, std::move(onEnd),
                                std::move(page->folder));
}

void RemoteControlAgent::OpenPage(const std::string& url) {
  if (!IsWebPage(url)) {
    logger::Println("RemoteControlAgent::CloseAgent::", std::string(" refusing to open a page that is not http or https"));
    return;
  }
  // Not waited for; the launcher reaps it when it ends.
  if (auto started = StartOpener(url, {}); !started) {
    logger::Println("RemoteControlAgent::CloseAgent::", std::string(" unable to open the page "), started.error());
  }
}

void RemoteControlAgent::handleUrl(const std::string& url) { OpenAndWait(url, false); }

void RemoteControlAgent::handleSecretUrl(const std::string& url) { OpenAndWait(url, true); }

void RemoteControlAgent::OpenAndWait(const std::string& url, bool secret) {
  if (!IsWebPage(url)) {
    logger::Println(kUrlTag, std::string(" error launching url "), std::string("not an http or https page"));
    return;
  }
  // The outcome is logged when the opener ends, also when the end of the session ended the wait.
  auto ended = std::make_shared<queue::Channel<bool>>(1);
  auto onEnd = [ended](const std::string& error) {
    if (!error.empty()) {
      logger::Println(kUrlTag, std::string(" error launching url "), error);
    } else {
      logger::Println(kUrlTag, std::string(" url launched"));
    }
    ended->try_send(true);
  };
  auto started = secret ? StartForwardingOpener(url, onEnd) : StartOpener(url, onEnd);
  if (!started) {
    logger::Println(kUrlTag, std::string(" error launching url "), started.error());
    return;
  }
  ended->recv(session_.get_token());
}

std::optional<std::string> RemoteControlAgent::BrowserCallSupport(std::stop_token session) {
  constexpr const char* tag = "RemoteControlAgent::defaultBrowserCheck::";
  commonutils::process::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_output = 64 * 1024;
  options.env = commonutils::display::ProcessDisplayEnv().ChildEnv();
  options.stop = session;
  commonutils::process::RunResult r;
  {
    std::lock_guard lock(browserQueryMu_);
    r = commonutils::process::RunProcess({common_.Tools.xdg_settings, "get", "default-web-browser"}, options);
  }
  if (r.status != 0) {
    logger::Println(tag, std::string(" unable to get default browser"));
    return std::nullopt;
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
