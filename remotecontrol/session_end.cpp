// Ending a session on behalf of the local user, a time-out, the display check or the gateway.

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "internal/commonutils/desktop_user/desktop_user.hpp"
#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/files/in_file.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

namespace {
constexpr const char* kSessionEndTag = "RemoteControlAgent::CloseAgent::";

// Whose folders the desktop entry is removed from: the agent's user's, and when the agent runs as
// root the desktop user's too, while that user's session is on the display served.
std::vector<uid_t> DesktopEntryOwners() {
  std::vector<uid_t> owners{::geteuid()};
  const auto user = commonutils::desktop_user::DesktopUserOnDisplay();
  if (!user) {
    logger::Println(kSessionEndTag, std::string(" the desktop entry is removed from no desktop user's folders "),
                    user.error());
  } else if (*user) {
    owners.push_back((*user)->uid);
  }
  return owners;
}

}  // namespace

void RemoteControlAgent::closeAgent(const std::string& reason, const std::string& closedBy,
                                    const std::string& exitCode) {
  WriteUiLine(encoder_.PipeSessionStatus("exit"));
  const bool demo = start_.arguments.isDemo != "false";
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = url_;
  }
  bool pageOpened = false;
  if (!demo && reason != "NEW AGENT STARTED") {
    logger::Println(kSessionEndTag, std::string(" reason for exit "), logger::Outside(reason));
    if (!url.empty()) {
      OpenPage(url);
      pageOpened = true;
    }
    std::lock_guard lock(mu_);
    url_.clear();
  }

  protocol::SessionSettings session;
  {
    std::lock_guard lock(mu_);
    session = sessionSettings_;
  }
  if ((session.IdleTimeoutAction == 2 && exitCode == "SESSION_TIMEOUT") ||
      (session.LockScreenOnDisconnect && start_.options.sessionType == "Vks")) {
    handlePower("Lock");
  }

  if (closedBy == "customer") {
    logger::Println("RemoteControlAgent::tandor_stop::", std::string("Internet Conenction is present"));
    const std::string line = "ATT STOP ME " + exitCode + "\n";
    const ConnectionSlot slot = CurrentConnection();
    if (slot.connection) {
      if (auto sent = slot.connection->WriteString(line, slot.errors.get()); !sent) {
        logger::Println("", std::string("error"), sent.error(), std::string("-------------------"), line);
      }
    }
    if (!demo) {
      logger::Println("RemoteControlAgent::Tandor::", std::string(" Not a demo session"));
      if (!url.empty() && !pageOpened) OpenPage(url);
    }
  } else if (session.UninstallAfterRs &&
             (start_.options.sessionType == "ras" || start_.options.sessionType == "normal")) {
    logger::Println(kSessionEndTag, std::string(" removing files"));
    const std::string home = start_.arguments.homeDir;
    if (start_.options.sessionType == "normal") {
      if (auto removed = utils::RemoveDesktopEntry(home, DesktopEntryOwners()); !removed) {
        logger::Println(kSessionEndTag, std::string(" error removing desktop file "), removed.error());
      }
    }
    utils::DoSelectiveUninstall((std::filesystem::path(home) / ".quvotandor").string(), {"quvoKTQSessionAudit.log"});
    if (start_.options.sessionType == "ras") {
      logger::Println(kSessionEndTag, std::string(" stopping service"));
      commonutils::files::InFile comm("/proc/1/comm");
      std::string init;
      if (!std::getline(comm, init)) {
        logger::Println("RemoteControlAgent::CloseAgent:: error getting service type");
      } else {
        const std::vector<std::string> command =
            init == "init" ? std::vector<std::string>{"update-rc.d", "QuvoTandor", "remove"}
                           : std::vector<std::string>{"systemctl", "stop", "QuvoTandor.service"};
        // The service manager stops the service by ending this very process (SIGTERM, which ends
        // the session) and its stop returns only once the agent has gone: the wait ends with the
        // session, and the command, left running, finishes the stop by itself.
        commonutils::process::RunProcess(
            command,
            {.timeout = std::chrono::minutes(2), .stop = session_.get_token(), .leave_running_at_stop = true});
      }
    }
  }
  exitAgent_.send(exitCode, session_.get_token());
}

}  // namespace rc::agent
