#pragma once
// Clipboard text between the viewers and the customer's desktop. The agent never touches the X
// clipboard: the desktop UI program reports the desktop's text on its pipe and applies the
// viewers' text the agent writes to it. Between the agent and the viewers the text travels in a
// "CL TXT" QB frame. The object keeps the last text seen from each side, so that a text never
// travels back to the side it came from, and applies the session's clipboard setting.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/commonutils/commonutilities.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/conn/connection.hpp"
#include "remotecontrol/pkg/clipboard/clipboard_frame.hpp"

namespace rc::clipboard {

// The clipboard as the agent core and the input object call it.
class Clip {
 public:
  virtual ~Clip() = default;
  // Local activity: the input object's activity detector turns this switch on each window and
  // off on local presses. Nothing in the exchange depends on it.
  virtual void AcceptClipboard() = 0;
  virtual void BlockClipboard() = 0;
  // The connection of the next served attempt.
  virtual void ChangeConnection(std::shared_ptr<conn::Connection> connection) = 0;
  // Applies the session's clipboard setting (0 both ways, 1 desktop to viewer only, 2 viewer to
  // desktop only, 3 neither; any other value both ways). True when desktop text may go to the
  // viewers. The pipe paths, the log and the context are not used.
  virtual bool HandleClipboardSettings(const std::string& uiToAgentPipe, const std::string& agentToUiPipe,
                                       int setting, logger::Log* audit, std::stop_token session) = 0;
  // Offered every message from the gateway first: true when it was a viewer's clipboard frame
  // (then nothing else may act on it), also when the frame was dropped.
  virtual bool HandleMessage(std::string_view message, conn::MessageType type, const std::string& agentToUiPipe,
                             const commonutils::Commonutilities& common, logger::Log* audit) = 0;
  // The desktop's clipboard text, as the UI program reported it.
  virtual void HandleMessageFromPipe(const std::string& text) = 0;
};

class xClip : public Clip {
 public:
  // `approved` tells whether the session has been approved (by the local user, or by the
  // handshake's grant): before that, no clipboard text moves in either direction.
  xClip(std::shared_ptr<conn::Connection> connection, std::function<bool()> approved);

  void AcceptClipboard() override;
  void BlockClipboard() override;
  void ChangeConnection(std::shared_ptr<conn::Connection> connection) override;
  bool HandleClipboardSettings(const std::string& uiToAgentPipe, const std::string& agentToUiPipe, int setting,
                               logger::Log* audit, std::stop_token session) override;
  bool HandleMessage(std::string_view message, conn::MessageType type, const std::string& agentToUiPipe,
                     const commonutils::Commonutilities& common, logger::Log* audit) override;
  void HandleMessageFromPipe(const std::string& text) override;

  bool Accepting() const { return acceptClipboard_.load(); }

 private:
  bool writeClipboardData(std::string_view text, const std::string& agentToUiPipe,
                          const commonutils::Commonutilities& common, logger::Log* audit);

  const std::function<bool()> approved_;
  std::mutex mu_;  // the two texts and the connection; never held while sending or writing
  std::string agentClipboard_;
  std::string viewerClipboard_;
  std::shared_ptr<conn::Connection> conn_;
  std::atomic<bool> isViewerClipEnabled_{true};  // desktop to viewer
  std::atomic<bool> viewerToAgent_{true};        // viewer to desktop
  std::atomic<bool> acceptClipboard_{false};
};

}  // namespace rc::clipboard
