#pragma once
// The screen-sharing state that lives for the whole process: the requests other tasks send the
// screen writer, its frame counters and its status. Queues that belong to one writer are made
// anew at each writer start, so a request sent to a writer that has ended is lost with it.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>

#include "remotecontrol/screen/capturer/capturer.hpp"
#include "remotecontrol/screen/screen.hpp"
#include "remotecontrol/sys/queue/channel.hpp"
#include "remotecontrol/utils/params/params.hpp"

namespace rc::agent {

// Values of `screenSharingStatus`.
inline constexpr int kSharingPaused = 0;
inline constexpr int kSharingStoppedByUser = 1;
inline constexpr int kSharingRunning = 2;
// Sent on `pauseScreenSharing` when the last viewer left: a pause to sharing's status, but one
// the writer drops when a viewer is back by the time it takes it.
inline constexpr int kPauseNoViewers = 3;

// Durations of the screen writer that tests shorten; the defaults are the product's.
struct WriterTiming {
  std::chrono::milliseconds frameInterval{50};
  std::chrono::milliseconds cursorTick{75};
  std::chrono::milliseconds pacingTick{std::chrono::seconds(15)};
  std::chrono::milliseconds ackWait{std::chrono::seconds(15)};
  std::chrono::milliseconds liveMonitorWait{std::chrono::seconds(2)};
  std::chrono::milliseconds restartPoll{std::chrono::seconds(1)};
  std::chrono::milliseconds captureErrorRestart{std::chrono::seconds(5)};
  std::chrono::milliseconds faultRestart{std::chrono::seconds(2)};
  bool useShm = true;
  capturer::Timing capture;
  // Tests only: runs at every frame tick of a sharing writer; what it throws is the writer's fault.
  std::function<void()> tickProbe;
  // Tests only: runs where a frame tick starts waiting for the capture's next frame list.
  std::function<void(const capturer::CaptureLoop&)> frameWaitProbe;
};

// The queues of one writer.
struct WriterQueues {
  std::shared_ptr<queue::Channel<bool>> scrWriterStop = std::make_shared<queue::Channel<bool>>(1);
  std::shared_ptr<queue::Channel<bool>> imgSendRes = std::make_shared<queue::Channel<bool>>(1);
  std::shared_ptr<queue::Channel<screen::MonitorStatus>> setMonitorStatusch =
      std::make_shared<queue::Channel<screen::MonitorStatus>>(4);
  std::shared_ptr<queue::Channel<int>> setMainMonitor = std::make_shared<queue::Channel<int>>(1);
};

struct ScreenSharing {
  queue::Channel<int> pauseScreenSharing{1};
  queue::Channel<bool> resumeScreenSharing{1};
  queue::Channel<bool> waitImgAck{1};
  queue::Channel<bool> receivedImgAck{1};
  queue::Channel<bool> sharingStatus{1};  // the approval token

  // Whether viewers see every monitor: not yet known until the gateway answers the first layout.
  std::atomic<params::Status> isMultiMonitorEnabled{params::Status::NotSet};
  static_assert(std::atomic<params::Status>::is_always_lock_free);
  std::atomic<int> screenSharingStatus{kSharingPaused};
  std::atomic<bool> imgWriterRunning{false};
  std::atomic<bool> isStopped{false};
  std::atomic<std::int64_t> imgAck{1};
  std::atomic<std::int64_t> imgTime{1};
  std::atomic<std::int64_t> imgDataSent{0};
  std::atomic<std::int64_t> totalFullScreenSent{0};

  WriterQueues Queues() const {
    std::lock_guard lock(mu_);
    return queues_;
  }
  void Renew(WriterQueues queues) {
    std::lock_guard lock(mu_);
    queues_ = std::move(queues);
  }

 private:
  mutable std::mutex mu_;
  WriterQueues queues_;
};

}  // namespace rc::agent
