#pragma once
// The agent's start-up in its fixed order: path layout, process log, session audit log, system
// facts, settings, session timing record; then the session itself.

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/commonutils/commonutilities.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/options.hpp"
#include "remotecontrol/params.hpp"
#include "remotecontrol/sys/queue/channel.hpp"
#include "remotecontrol/utils/params/params.hpp"

namespace rc::agent {

// The option values the agent keeps.
struct commonadLineArguments {
  std::string email;
  std::string isDemo;
  std::string demoTech;
  std::string homeDir;
  std::string osType;
};

// What start-up hands to the session.
struct StartupState {
  Options options;
  pid_t parentAtStart = 0;  // the process that started the agent
  bool uiMode = false;
  commonutils::Commonutilities common;
  std::shared_ptr<logger::Logger> audit;
  commonutils::SettingsJson settings;
  commonadLineArguments arguments;
  params::SessionMonitoring monitoring;
  // "notDetected" when the display environment was found, else the login session's type.
  std::string displayDetection = "notDetected";
  bool displaySet = false;
  std::shared_ptr<queue::Channel<bool>> exitQueue = std::make_shared<queue::Channel<bool>>(1);
  std::shared_ptr<queue::Channel<bool>> uiStartQueue = std::make_shared<queue::Channel<bool>>(5);
  std::shared_ptr<queue::Channel<bool>> stopQueue = std::make_shared<queue::Channel<bool>>(3);
};

// Runs start-up and the session; the process exit status. `parentAtStart` is the parent process
// as the agent found it when it began.
int RunAgent(const Options& options, pid_t parentAtStart);

}  // namespace rc::agent
