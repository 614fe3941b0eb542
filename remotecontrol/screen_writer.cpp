// The screen writer: streams the captured monitors as image packets, paced by its frame ticker
// and held back by the acknowledgement window; pauses, resumes and restarts itself.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/stacktrace.hpp>
#include <sstream>

#include "internal/commonutils/display/display_env.hpp"
#include "remotecontrol/image/libjpeg/encode.hpp"
#include "remotecontrol/protocol/frames.hpp"
#include "remotecontrol/log_tags.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/sys/queue/sleep.hpp"
#include "remotecontrol/sys/queue/select.hpp"
#include "remotecontrol/utils/params/time_text.hpp"
#include "remotecontrol/writer_state.hpp"

namespace rc::agent {

namespace {

constexpr const char* kStartTag = "RemoteControlAgent::startScreenWriter::";
constexpr std::int64_t kAckWindow = 3;
constexpr std::int64_t kMaxImageTime = INT32_MAX;

std::expected<std::string, std::string> EncodeJpeg(const image::ImagePtr& img, int quality) {
  std::string out;
  if (!img) return std::unexpected(std::string("no image"));
  if (auto r = libjpeg::Encode(out, *img, img->Pixels(), quality); !r) return std::unexpected(r.error());
  return out;
}

std::string StackText() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

}  // namespace

void RemoteControlAgent::startScreenWriter(std::stop_token session) {
  logger::Println(kStartTag, std::string(" Starting"));
  {
    std::unique_lock lock(imgWriterMu_);
    if (share_.imgWriterRunning.load()) {
      lock.unlock();
      logger::Println(kStartTag, std::string(" Already running"));
      logger::Println(kStartTag, std::string(" Stopped screen writer loop"));
      return;
    }
    share_.imgWriterRunning = true;
  }
  share_.imgAck = 1;
  share_.imgTime = 1;

  WriterState w(timing_.writer);
  share_.Renew(w.queues);
  // The capture context also ends with the session, so nothing of this writer outlives the agent.
  std::stop_callback sessionEnds(session, [&w] { w.captureContext.request_stop(); });
  if (auto sampler = process::GetProcess(::getpid(), start_.arguments.osType == "linux-arm")) {
    w.sampler = std::move(*sampler);
  }
  const commonutils::display::DisplayEnv display = commonutils::display::ProcessDisplayEnv().Get();
  screen::Options options;
  options.display = display.display;
  options.xauthority = display.xauthority;
  options.use_shm = timing_.writer.useShm;
  w.capture = capturer::Start(w.queues.setMonitorStatusch, w.rects, w.captureContext.get_token(), session, options,
                              timing_.writer.capture);

  WriterEnd end = WriterEnd::Ended;
  std::string fault;
  try {
    end = WriterLoop(w, session);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }

  logger::Println("RemoteControlAgent::closeAgent::", std::string(" closing agent with fps "),
                  w.frameTicker.interval.count());
  // Cleared before anything waits, so a restart started from here never waits for this writer.
  share_.imgWriterRunning = false;
  w.captureContext.request_stop();
  w.capture.reset();
  logger::Println(kStartTag, std::string(" Stopped screen writer loop"));

  if (!fault.empty()) {
    logger::Println(kStartTag, std::string(" Stopping, Error in screen writer:"), fault, std::string("Stack:\n"),
                    StackText());
    if (queue::SleepFor(timing_.writer.faultRestart, session)) restart(session);
  } else if (end == WriterEnd::CaptureError) {
    tasks_.Spawn([this, session] {
      if (!queue::SleepFor(timing_.writer.captureErrorRestart, session)) return;
      if (share_.imgWriterRunning.load()) return;
      logger::Println("RemoteControlAgent::startScreenWriter::Loop::", std::string(" Restarting after capturer error"));
      restart(session);
    });
  }
}

RemoteControlAgent::WriterEnd RemoteControlAgent::WriterLoop(WriterState& w, std::stop_token session) {
  std::optional<WriterEnd> end;
  capturer::CaptureLoop& capture = *w.capture;
  queue::Select sel;
  sel.on(*w.queues.scrWriterStop, [&](bool) {
    logger::Println(kScreenLoopTag, std::string(" Stop recieved, sending capturer stop"));
    end = WriterEnd::Stopped;
  });
  sel.on(*capture.Errors, [&](std::string error) {
    logger::Println(kScreenLoopTag, std::string("Processing capturer error channel:"), error);
    end = WriterEnd::CaptureError;
  });
  // A pause wakes the wait, so the writer pauses at once rather than after the next tick.
  sel.on(share_.pauseScreenSharing, [&](int value) { TakePause(w, value); });
  sel.on(*w.queues.imgSendRes, [&](bool full) { FullImageRequest(w, full); });
  sel.on(*w.queues.setMainMonitor, [&](int n) { MainMonitorEvent(w, n); });
  sel.on(*capture.Screens, [&](screen::ScreenPtr s) { NewScreen(w, std::move(s), session); });
  sel.on(*w.rects, [&](screen::Rectangle r) { WindowChange(r); });

  while (!end) {
    if (auto paused = ResumeAfterPause(w, session)) return *paused;
    RelayActivity(w);
    const auto next = std::min({w.frameTicker.due, w.cursorTicker.due, w.pacingTicker.due});
    const queue::SelectResult r = sel.wait(session, next);
    if (r == queue::SelectResult::Stopped) return WriterEnd::Ended;
    if (end) break;
    if (w.pause) continue;
    const auto now = queue::Clock::now();
    if (w.frameTicker.Due(now)) end = FrameTick(w, session);
    if (!end && w.cursorTicker.Due(now)) CursorTick(w);
    if (!end && w.pacingTicker.Due(now)) PacingUpdate(w);
  }
  return *end;
}

// Pauses when asked to and waits for the resume; a resume always leads to a full image.
std::optional<RemoteControlAgent::WriterEnd> RemoteControlAgent::ResumeAfterPause(WriterState& w,
                                                                                  std::stop_token session) {
  if (!PauseTaken(w)) return std::nullopt;
  const int pause = *std::exchange(w.pause, std::nullopt);
  // The status reads paused before the viewer count is looked at, and an arriving viewer counts
  // itself before it looks at the status: so either it sees the pause and resumes it, or this
  // sees the viewer and the pause, stale, is dropped.
  if (pause == kPauseNoViewers && nViewers_.load() > 0 && !share_.isStopped.load()) {
    share_.screenSharingStatus = kSharingRunning;
    logger::Println(kScreenLoopTag, std::string(" a viewer is back, pause dropped"));
    return std::nullopt;
  }
  logger::Println(kStartTag, std::string("LOOP:: screen sharing paused"));
  for (;;) {
    if (!share_.resumeScreenSharing.recv(session)) return WriterEnd::Ended;
    // While the local user's stop stands, only the local user's start resumes.
    if (!share_.isStopped.load()) break;
    logger::Println(kStartTag, std::string("LOOP:: resume ignored, sharing stopped by the local user"));
  }
  logger::Println(kStartTag, std::string("LOOP:: screen sharing resumed"));
  if (w.queues.imgSendRes->try_send(true)) {
    logger::Println("RemoteControlAgent::handleQS::", std::string(" sent fullscreen request on resuming screenshare"));
  } else if (w.queues.scrWriterStop->try_recv()) {
    logger::Println(kScreenLoopTag, std::string("Image Ticker, sending capturer stop"));
    return WriterEnd::Stopped;
  } else {
    logger::Println(kScreenLoopTag, std::string(" unable to send fullscreen on resume"));
    w.fullImage = true;
  }
  share_.screenSharingStatus = kSharingRunning;
  return std::nullopt;
}

std::optional<RemoteControlAgent::WriterEnd> RemoteControlAgent::FrameTick(WriterState& w, std::stop_token session) {
  if (share_.screenSharingStatus.load() != kSharingRunning) return std::nullopt;
  if (timing_.writer.tickProbe) timing_.writer.tickProbe();
  const ConnectionSlot slot = CurrentConnection();
  if (!slot.connection || !slot.connection->WebsocketStatus() || nViewers_.load() == 0) return std::nullopt;
  if (share_.imgTime.load() < share_.imgAck.load()) share_.imgTime = share_.imgAck.load();
  {
    std::lock_guard lock(mu_);
    if (currentMonitor_.empty()) return std::nullopt;
  }
  if (share_.imgTime.load() - share_.imgAck.load() > kAckWindow && w.ackWait != WriterState::AckWait::Forced) {
    if (w.ackWait == WriterState::AckWait::None) {
      tasks_.Spawn([this, ctx = w.captureContext.get_token(), requests = w.queues.imgSendRes] { waitAck(ctx, requests); });
      w.ackWait = WriterState::AckWait::Waiting;
    }
    return std::nullopt;
  }

  // A stop or pause that came since the pause step holds the tick before it takes a list, and one
  // that comes while it waits for the capture ends the wait: a list taken after either may have
  // been captured after it.
  if (SharingHeld(w)) return std::nullopt;
  std::optional<WriterEnd> end;
  queue::Select sel;
  sel.on(*w.capture->Errors, [&](std::string error) {
    logger::Println(kScreenLoopTag, std::string("Image Ticker Capturer error:"), error);
    // Restarted as after the same error between ticks: a writer that just ended here would leave
    // the viewers on a frozen picture for good.
    end = WriterEnd::CaptureError;
  });
  sel.on(*w.queues.scrWriterStop, [&](bool) {
    logger::Println(kScreenLoopTag, std::string("Image Ticker, sending capturer stop"));
    end = WriterEnd::Stopped;
  });
  sel.on(share_.pauseScreenSharing, [&](int value) { TakePause(w, value); });
  sel.on(*w.capture->Frames, [&](capturer::FrameList frames) { SendFrames(w, frames); });
  if (timing_.writer.frameWaitProbe) timing_.writer.frameWaitProbe(*w.capture);
  if (sel.wait(session) == queue::SelectResult::Stopped) return WriterEnd::Ended;
  return end;
}

// Takes a pause request, wherever the writer finds it: from here on it sends nothing, and the
// pause step at the top of the loop serves the request. The status tells the request's senders
// at once, so none queues a second pause that would outlast this one's resume.
void RemoteControlAgent::TakePause(WriterState& w, int value) {
  // A resume queued while sharing still ran belongs to an earlier pause, not to this one.
  share_.resumeScreenSharing.try_recv();
  share_.screenSharingStatus = value == kPauseNoViewers ? kSharingPaused : value;
  w.pause = value;
}

// Whether a pause request has been taken, taking one that waits.
bool RemoteControlAgent::PauseTaken(WriterState& w) {
  if (!w.pause) {
    if (auto value = share_.pauseScreenSharing.try_recv()) TakePause(w, *value);
  }
  return w.pause.has_value();
}

// Whether the local user's stop or a pause request stands, so that no frame may be taken or sent.
bool RemoteControlAgent::SharingHeld(WriterState& w) { return PauseTaken(w) || share_.isStopped.load(); }

void RemoteControlAgent::SendFrames(WriterState& w, const capturer::FrameList& frames) {
  const ConnectionSlot slot = CurrentConnection();
  int mainMonitor = 0;
  std::vector<screen::Monitor> monitors;
  {
    std::lock_guard lock(mu_);
    mainMonitor = mainMonitorID_;
    if (w.fullImage) monitors = currentMonitor_;
  }
  // A frame captured before the layout changed is not the picture the viewer was just told of.
  auto staleWhole = [&monitors](const capturer::Frame& frame) {
    if (!frame.Image || frame.MonitorID < 0 || static_cast<std::size_t>(frame.MonitorID) >= monitors.size()) return true;
    const auto& area = monitors[static_cast<std::size_t>(frame.MonitorID)].Resolution;
    const auto bounds = frame.Image->Bounds();
    return bounds.Dx() != area.Dx() || bounds.Dy() != area.Dy();
  };
  const bool mainOnly = share_.isMultiMonitorEnabled.load() == params::Status::Disabled;
  const int quality = jpegEncoderQuality_.load();
  bool fullSent = false;
  bool fullFailed = false;
  for (const capturer::Frame& frame : frames) {
    if (mainOnly && frame.MonitorID != mainMonitor) continue;
    if (share_.imgTime.load() > kMaxImageTime) {
      // Acknowledgements carry the number as a 32-bit value: numbering starts again rather than
      // leave the range. Late acknowledgements of the old numbers are then ignored.
      logger::Println(kScreenLoopTag, std::string(" frame numbers start again from 1"));
      share_.imgAck = 1;
      share_.imgTime = 1;
    }
    const std::int64_t time = share_.imgTime.load();
    std::optional<std::string> packet;
    if (w.fullImage && staleWhole(frame)) {
      logger::Println(kScreenLoopTag, std::string(" full image of an earlier layout skipped for monitor "), frame.MonitorID);
      fullFailed = true;
      continue;
    }
    if (w.fullImage) {
      const image::ImagePtr whole[] = {frame.Image};
      packet = protocol::ImagePacket(std::span<const image::ImagePtr>(whole), time, quality, frame.MonitorID, EncodeJpeg,
                                     [](const image::ImagePtr& i) { return i->Bounds(); });
      if (packet && !packet->empty()) {
        share_.totalFullScreenSent.fetch_add(1);
        logger::Println(kScreenLoopTag, std::string("Full Screen Sent for monitor "), frame.MonitorID, time);
      }
    } else if (!frame.Diff.empty()) {
      packet = protocol::ImagePacket(std::span<const image::ImagePtr>(frame.Diff), time, quality, frame.MonitorID,
                                     EncodeJpeg, [](const image::ImagePtr& i) { return i->Bounds(); });
    }
    if (!packet || packet->empty()) {
      if (w.fullImage) fullFailed = true;
      continue;
    }
    // Checked again right before the frame goes out: a stop or pause taken meanwhile keeps back
    // this frame and the rest of the list. What is kept back is not owed: the writer goes on only
    // after a full-image request (the resume's, or that of the viewer whose return drops a pause).
    if (SharingHeld(w)) break;
    {
      std::lock_guard lock(mu_);
      if (monitoring_.TimeStamps.M9.empty()) {
        monitoring_.TimeStamps.M9 = "First Image sent time :" + params::AsctimeForm(params::Now());
      }
    }
    // The number is taken before the frame goes out, so a viewer's quick answer finds it sent.
    share_.imgTime.fetch_add(1);
    if (slot.connection) slot.connection->WriteBytes(*packet, slot.errors.get());
    share_.imgDataSent.fetch_add(static_cast<std::int64_t>(packet->size()));
    if (w.fullImage) fullSent = true;
  }
  w.ackWait = WriterState::AckWait::None;
  // The full image is owed until one has really gone out, so no viewer stays on an old picture.
  if (fullSent && !fullFailed) w.fullImage = false;
}

void RemoteControlAgent::FullImageRequest(WriterState& w, bool full) {
  const ConnectionSlot slot = CurrentConnection();
  if (!slot.connection || !slot.connection->WebsocketStatus()) return;
  if (full) {
    logger::Println(kScreenLoopTag, std::string(" Sending full image"));
    const std::vector<screen::Monitor> monitors = Monitors();
    int mainIndex = 0;
    {
      std::lock_guard lock(mu_);
      mainIndex = mainMonitorID_;
    }
    sendMonitorInfo(monitors, static_cast<int>(monitors.size()), true, share_.imgTime.load(), true, mainIndex);
    logger::Println(kScreenLoopTag, std::string(" Sent full image"));
    w.ackWait = WriterState::AckWait::Forced;
    w.fullImage = true;
  } else {
    w.ackWait = WriterState::AckWait::None;
  }
}

void RemoteControlAgent::PacingUpdate(WriterState& w) {
  if (!w.sampler) {
    auto sampler = process::GetProcess(::getpid(), start_.arguments.osType == "linux-arm");
    if (!sampler) {
      logger::Println(kScreenLoopTag, std::string(" error opening stat file "), sampler.error());
      return;
    }
    w.sampler = std::move(*sampler);
    return;
  }
  const auto [interval, valid] = w.sampler->GetNewFps(static_cast<int>(w.frameTicker.interval.count()));
  if (!valid || interval <= 0 || interval == w.frameTicker.interval.count()) return;
  logger::Println(kScreenLoopTag, std::string(" Updating Fps"), interval);
  w.frameTicker.Reset(std::chrono::milliseconds(interval));
}

void RemoteControlAgent::waitAck(std::stop_token captureContext, std::shared_ptr<queue::Channel<bool>> imgSendRes) {
  constexpr const char* tag = "RemoteControlAgent::waitAck::";
  share_.waitImgAck.try_send(true);
  queue::Select sel;
  bool acknowledged = false;
  sel.on(share_.receivedImgAck, [&](bool) { acknowledged = true; });
  const auto result = sel.wait_for(captureContext, timing_.writer.ackWait);
  if (acknowledged) {
    imgSendRes->try_send(false);
  } else if (result == queue::SelectResult::TimedOut) {
    logger::Println(tag, std::string(" Sending Full image AS Image Ack was not received"));
    imgSendRes->try_send(true);
  }
  share_.waitImgAck.try_recv();
  share_.receivedImgAck.try_recv();
}

void RemoteControlAgent::handleImageAck(std::int64_t frame) {
  handleSessionMonitoring();
  // Only a frame that went out can be acknowledged (imgTime is the number the next one takes);
  // taking any other number would move the frame numbers past what acknowledgements can carry.
  if (frame < 1 || frame >= share_.imgTime.load()) {
    logger::Println("RemoteControlAgent::handleImageAck::", std::string(" acknowledgement of a frame never sent "),
                    frame);
    return;
  }
  share_.imgAck = frame;
  if (share_.waitImgAck.try_recv()) {
    share_.receivedImgAck.try_send(true);
  } else if (share_.imgTime.load() - share_.imgAck.load() > kAckWindow) {
    share_.waitImgAck.try_recv();
    share_.receivedImgAck.try_send(true);
  }
}

void RemoteControlAgent::cleanup() {
  logger::Println("RemoteControlAgent::", std::string("Cleanup Keyboard, mouse"));
  if (auto input = CurrentInput()) input->Cleanup();
}

}  // namespace rc::agent
