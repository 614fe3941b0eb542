// The connection loop: dial, handshake and serve, at most a fixed number of attempts; and the
// reader task of each served connection.

#include <malloc.h>

#include "internal/commonutils/process/recover.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/approval_state.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/sys/queue/select.hpp"

namespace rc::agent {

namespace {
constexpr const char* kConnectionLoopTag = "RemoteControlAgent::handleWsConnection::";
constexpr const char* kReaderTag = "RemoteControlAgent::startConnReader::";
constexpr std::size_t kLargeMessageBytes = std::size_t{1} << 20;
}  // namespace

void RemoteControlAgent::RewriteSettings(const std::string& primary, const std::string& secondary,
                                         const std::string& port, const std::string& clientId) {
  const commonutils::SettingsJson s = CurrentSettings();
  common_.CreateSettingsJSON(Paths().settingsFile, s.Key, port, primary, secondary, clientId, s.WebServerName,
                             s.AuthKey, s.Group, s.AuthType);
}

void RemoteControlAgent::handleWsConnection(std::string roleChange, std::string displayDetection,
                                            std::stop_token session) {
  logger::Println("RemoteAcontrolAgent::handleWsConnection::", std::string(" connection loop started"));
  tasks_.Spawn([this, session] { isAgentAlone(session); });
  for (int attempt = 0; attempt < timing_.maxAttempts; ++attempt) {
    logger::Println(kConnectionLoopTag, std::string("----------starting connection----------"));
    // Everyone known so far left with the old connection; the gateway announces who comes back.
    std::vector<protocol::QSTandor> known;
    {
      std::lock_guard lock(techMu_);
      for (const auto& [id, tech] : technicians_) known.push_back(tech);
    }
    for (auto& tech : known) {
      tech.State = "DOWN";
      handleQS(tech, session);
    }
    if (isAgentaloneComputerRunning_.load()) {
      closeIdleRoutine();
    } else {
      logger::Println(kConnectionLoopTag, std::string(" no idle session is running"));
    }
    if (session.stop_requested()) break;

    if (attempt == 11) {
      // The twelfth attempt tries the other gateway first.
      const commonutils::SettingsJson s = CurrentSettings();
      std::string cid;
      {
        std::lock_guard lock(mu_);
        cid = sessionSettings_.Cid == "-1" ? "" : sessionSettings_.Cid;
      }
      RewriteSettings(s.SecondaryGateway, s.PrimaryGateway, std::to_string(s.Port), cid);
    }
    auto [loaded, err] = common_.LoadSettings(Paths().settingsFile);
    if (!err.empty()) {
      logger::Println(kConnectionLoopTag, std::string(" error reading settings "), err);
    } else {
      logger::Println(kConnectionLoopTag, std::string(" settings has been read "));
      std::lock_guard lock(mu_);
      settings_ = loaded;
    }
    logger::Println(kConnectionLoopTag, std::string(" Settings read"), CurrentSettings());

    auto dialed = conn::EstablishWsConnection(CurrentSettings().WebSocketUrlStr, session, timing_.dial);
    if (!dialed) {
      logger::Println(kConnectionLoopTag, std::string(" error establishing websocket connection "), dialed.error());
      break;
    }
    logger::Println(kConnectionLoopTag, std::string(" websocket connection established"));
    ConnectionSlot slot{*dialed, std::make_shared<conn::ErrorQueue>(1)};

    const ApprovalDecision decision = setValues(start_.uiMode, start_.options.sessionType, Paths().approvalConfig,
                                                roleChange, CurrentSettings().Key);
    auto [accepted, reason] =
        sendInitialHandshake(slot, decision.continueWithoutConfirmation, decision.roleChangeApproved);
    if (!accepted) {
      logger::Println(kConnectionLoopTag, std::string("Handshake failed:: retrying "), logger::Outside(reason));
      slot.connection->Close("handshake refused", nullptr);
      if (reason == "DIFFCONN") {
        logger::Println(kConnectionLoopTag, std::string(" diffconn failed retrying connection"));
        continue;  // counts as an attempt, so a gateway that keeps redirecting cannot loop forever
      }
      if (reason == "DUPLICATE" || reason == "SESSION EXPIRED" || reason == "INVALID KEY" ||
          reason.starts_with("DISCONNECTED")) {
        logger::Println(kConnectionLoopTag, std::string(" handshale failed due to "), logger::Outside(reason));
        logger::Println(kConnectionLoopTag, std::string(" Closing agent "));
      } else {
        logger::Println(kConnectionLoopTag, std::string(" un-handled error message closing agent "), logger::Outside(reason));
      }
      break;
    }
    // Only now do the other tasks write here: until this point they still held the old,
    // closed connection, which drops what it is given.
    {
      std::lock_guard lock(mu_);
      slot_ = slot;
    }
    if (checkDisplayError(displayDetection)) {
      logger::Println(kConnectionLoopTag, std::string("x11 connection error detected quiting applciation"));
      break;
    }
    logger::Println("RemoteControlAgent::Start::", std::string(" handshake has been approved"));
    grantApproved_ = decision.continueWithoutConfirmation;
    SetUpClipboard(slot);
    Serve(slot, decision.continueWithoutConfirmation, roleChange, session);
  }
}

void RemoteControlAgent::Serve(const ConnectionSlot& slot, bool continueWithoutConfirmation, std::string& roleChange,
                               std::stop_token session) {
  const auto fileTransfer = StartFileTransfer(slot, session);
  auto messages = std::make_shared<queue::Channel<Message>>(1);
  std::jthread reader([this, slot, messages](std::stop_token st) { ReaderLoop(slot, messages, st); });
  std::stop_callback readerOnSession(session, [&reader] { reader.request_stop(); });

  // Counting starts with the connection; the flag lets an arriving viewer stop it.
  if (noViewers_.try_send(true)) isAgentaloneComputerRunning_ = true;
  logger::Println(kConnectionLoopTag, std::string("starting connection reader"));

  bool serving = true;
  queue::Select sel;
  sel.on(*slot.errors, [&](std::string error) {
    logger::Println(kConnectionLoopTag, std::string("connection error "), error);
    serving = false;
  });
  sel.on(swapScreen_, [&](std::string) {
    logger::Println(kConnectionLoopTag, std::string("swap screen is success switching agent type"));
    roleChange = "change";
    serving = false;
  });
  sel.on(*messages, [&](Message m) {
    const std::size_t size = m.message.size();
    handleString(m, continueWithoutConfirmation);
    if (size >= kLargeMessageBytes) {
      // A large message leaves memory behind in the allocator's heap; give it back.
      m = Message{};
      ::malloc_trim(0);
    }
  });
  while (serving && !session.stop_requested()) {
    if (sel.wait(session) == queue::SelectResult::AllClosed) break;
  }
  // The attempt is over: its connection is closed and its reader stopped before the next one.
  slot.connection->Close("attempt ended", nullptr);
  reader.request_stop();
  fileTransfer->Stop();
}

void RemoteControlAgent::ReaderLoop(ConnectionSlot slot, std::shared_ptr<queue::Channel<Message>> out,
                                    std::stop_token st) {
  logger::Println(kReaderTag, std::string(" starting reader loop"));
  FrameJoiner joiner;
  bool stopped = false;
  // Each message waits for the connection loop as soon as it is made.
  const FrameJoiner::Sink handOver = [&](Message m) {
    if (!stopped && !out->send(std::move(m), st)) stopped = true;
  };
  while (!st.stop_requested() && !stopped) {
    auto received = slot.connection->ReadMessage();
    if (!received) {
      if (!st.stop_requested()) {
        logger::Println(kReaderTag, std::string(" Closing Connection Due to Network Error "), received.error());
      }
      slot.connection->Close(received.error(), slot.errors.get());
      // A write that found the connection dead has closed it already, and the clipboard's and the
      // file transfer's writes tell nobody: the reader's own end is what ends the serving then.
      slot.errors->try_send(received.error());
      break;
    }
    try {
      if (received->messageType == conn::MessageType::Text) {
        joiner.OnText(received->message, handOver);
      } else if (received->messageType == conn::MessageType::Binary) {
        joiner.OnBinary(received->message, handOver);
      }
    } catch (const std::exception& e) {
      // One message that cannot be handled is dropped; the connection goes on.
      joiner.Reset();
      logger::Println(kReaderTag, std::string(" message dropped "), std::string(e.what()), received->message.size());
    }
    if (stopped) logger::Println(kReaderTag, std::string(" Stopped Connection Reader Loop"));
  }
  logger::Println(kReaderTag, std::string(" Closing websocket connection"));
}

}  // namespace rc::agent
