// Blocking the customer's own keyboard and mouse at a technician's request.

#include "remotecontrol/log_tags.hpp"
#include "remotecontrol/remotecontrolagent.hpp"

namespace rc::agent {

namespace {

std::string Answer(int state, const char* code, const char* message) {
  return std::to_string(state) + " 1 " + code + " \"" + message + "\"\n";
}

}  // namespace

void RemoteControlAgent::SetInput(std::shared_ptr<input::Input> input) {
  std::lock_guard serial(blockMu_);
  {
    std::lock_guard lock(mu_);
    xinput_ = input;
  }
  if (!isInputDisabled_) return;
  // The replaced object's grabs went with it. The block the technician asked for stays in force
  // on the new object; when it cannot, everyone is told that the input is free again.
  if (input) {
    input->SetUnGrabCallBack([this](bool released) { handleUnblockInput(released); });
    if (input->GrabDevices()) {
      logger::Println(kHandleStringTag, std::string(" input block carried over to the new screen"));
      return;
    }
  }
  logger::Println(kHandleStringTag, std::string(" input block lost with the screen change"));
  AnswerUnblocked();
}

std::shared_ptr<input::Input> RemoteControlAgent::CurrentInput() const {
  std::lock_guard lock(mu_);
  return xinput_;
}

void RemoteControlAgent::handleBlockUnblockInput(bool block) {
  const auto input = CurrentInput();
  if (!input) return;  // before the first screen there is nothing to block
  input->SetUnGrabCallBack([this](bool released) { handleUnblockInput(released); });
  std::lock_guard serial(blockMu_);
  if (block && !isInputDisabled_) {
    logger::Println(kHandleStringTag, std::string(" blocking user input "));
    if (input->GrabDevices()) {
      WriteUiLine("blockInput");
      WriteString(encoder_.EncodeDiableEnableInput(
          Answer(1, "ERROR_SUCCESS", "The customer's input devices are blocked!")));
      isInputDisabled_ = true;
    } else {
      WriteString(encoder_.EncodeDiableEnableInput(
          Answer(0, "ERROR_CONFIG_PRESENT", "The customer's input devices not blocked!")));
    }
  } else if (block) {
    WriteString(encoder_.EncodeDiableEnableInput(
        Answer(1, "ERROR_CONFIG_PRESENT", "The customer's input devices are already blocked!")));
  } else if (isInputDisabled_) {
    logger::Println(kHandleStringTag, std::string(" unblocking user input "));
    if (!input->UnGrabdevices()) {
      // The grabs may still be in place: the block stands and the technician is told so.
      WriteString(encoder_.EncodeDiableEnableInput(
          Answer(1, "ERROR_CONFIG_PRESENT", "The customer's input devices are still blocked!")));
      return;
    }
    AnswerUnblocked();
  }
}

void RemoteControlAgent::handleUnblockInput(bool released) {
  if (!released) return;
  std::lock_guard serial(blockMu_);
  AnswerUnblocked();
}

void RemoteControlAgent::AnswerUnblocked() {
  WriteString(
      encoder_.EncodeDiableEnableInput(Answer(0, "ERROR_SUCCESS", "The customer's input devices are unblocked!")));
  WriteUiLine("unblockInput");
  isInputDisabled_ = false;
}

}  // namespace rc::agent
