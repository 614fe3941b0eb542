/*
 * Reads the X connection on one loop and feeds XInput 2 device events to a local-activity detector
 * on another. Pump drains XCB's queue, turns key-press, button-press and motion events into
 * XiEvent values pushed into events_ while a detector has published one, and tells the keyboard
 * when the key map changes. StartInputEventProcessing first selects those events on the root
 * window, then publishes its queue and drives the detector from it and a ticker until a stop,
 * Cleanup or Pump's end, seen through pumpEnded_.
 */
#include <poll.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/logger/logger.hpp"
#include "remotecontrol/input/x_input.hpp"
#include "remotecontrol/sys/queue/select.hpp"
#include "remotecontrol/sys/queue/ticker.hpp"

namespace rc::input {

namespace {

// Core protocol codes for GenericEvent, which carries extension events such as XInput 2's, and
// MappingNotify.
constexpr std::uint8_t kGenericEvent = 35;
constexpr std::uint8_t kMappingNotify = 34;
constexpr std::size_t kEventQueueSize = 20;

// Device events of XInput 2 share one layout for the fields used here; the event must be long
// enough to hold them.
bool ReadXiEvent(const xcb_generic_event_t* ev, std::uint8_t opcode, XiEvent& out) {
  const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
  if (ge->extension != opcode) return false;
  if (ge->event_type != kXiKeyPress && ge->event_type != kXiButtonPress && ge->event_type != kXiMotion) return false;
  // XCB appends the wire event's extra words after its 4-byte full sequence field.
  if (32 + std::size_t{ge->length} * 4 + 4 < sizeof(xcb_input_key_press_event_t)) return false;
  const auto* k = reinterpret_cast<const xcb_input_key_press_event_t*>(ev);
  out.type = ge->event_type;
  out.deviceid = k->deviceid;
  out.detail = k->detail;
  out.rootX = k->root_x >> 16;  // whole pixels of 16.16 fixed point
  out.rootY = k->root_y >> 16;
  return true;
}

}  // namespace

void xInput::Pump(std::stop_token st) {
  xcb_connection_t* c = x_->connection();
  // The major opcode tells XInput's generic events from those of other extensions.
  if (const auto* ext = xcb_get_extension_data(c, &xcb_input_id); ext != nullptr && ext->present) {
    xiOpcode_ = ext->major_opcode;
  }
  const int xfd = xcb_get_file_descriptor(c);
  while (!st.stop_requested()) {
    // Replies awaited on other tasks may have queued events without the socket turning readable,
    // hence the bounded sleep.
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(timing_.detectorWake.count()));
    if (st.stop_requested()) break;
    // Either descriptor turning readable, or the timeout, ends the wait; every queued event is
    // then drained, not just one.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      // The mask clears the sent-event bit, so events sent with SendEvent are sorted by their own
      // type.
      const std::uint8_t type = ev->response_type & 0x7f;
      if (type == kGenericEvent) {
        XiEvent xi;
        if (ReadXiEvent(ev, xiOpcode_, xi)) {
          std::lock_guard lock(eventsMu_);
          // With no detector running, events_ is null and the event is dropped.
          if (events_) events_->Push(xi);
        }
      } else if (type == kMappingNotify || (x_->xkbEventBase() >= 0 && type == x_->xkbEventBase())) {
        // A negative XKB base means no XKB events are expected, so only MappingNotify counts then.
        keyboard_->KeymapChanged();
      }
      // XCB allocates each event with malloc; the reader must free it.
      std::free(ev);
    }
    // A broken connection ends the loop, and pumpEnded_ then tells the detector loop to stop too.
    if (xcb_connection_has_error(c) != 0) break;
  }
  pumpEnded_.store(true);
}

bool xInput::SelectLocalEvents() {
  // Shared with the task so the flag lives as long as either holder; the answer is read once Run
  // returns.
  auto ok = std::make_shared<std::atomic<bool>>(false);
  deviceWorker_.Run(
      [this, ok] {
        constexpr const char* tag = "input::StartEventProcessing::";
        xcb_connection_t* c = x_->connection();
        const xcb_setup_t* setup = xcb_get_setup(c);
        auto roots = setup ? xcb_setup_roots_iterator(setup) : xcb_screen_iterator_t{};
        if (setup == nullptr || roots.rem <= 0) {
          logger::Println(tag, " error getting screen setup");
          return;
        }
        auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 3), nullptr);
        if (version == nullptr) {
          logger::Println(tag, "  reply is null ");
          return;
        }
        std::free(version);
        logger::Println(tag, "  xinput-xi version is workable");
        struct {
          xcb_input_event_mask_t head;
          std::uint32_t mask;
        } m{{XCB_INPUT_DEVICE_ALL, 1}, 0x54};
        // The checked request makes a refused selection come back as an error instead of passing
        // unseen.
        if (auto* err = xcb_request_check(c, xcb_input_xi_select_events_checked(c, roots.data->root, 1, &m.head))) {
          std::free(err);
          logger::Println(tag, " unable to select events");
          return;
        }
        logger::Println(tag, "  selected inputs have been filtered");
        xcb_flush(c);
        ok->store(true);
      },
      timing_.opLimit);
  return ok->load();
}

void xInput::StartInputEventProcessing(Signal block, Signal unblock, std::stop_token stop) {
  // Returns at once after Cleanup or a failed selection, so neither block nor unblock is ever
  // signalled.
  if (cleaned_.load() || !SelectLocalEvents()) return;
  auto out = std::make_shared<queue::Channel<XiEvent>>(1);
  auto events = std::make_shared<queue::Queue<XiEvent>>(kEventQueueSize, out);
  {
    std::lock_guard lock(eventsMu_);
    events_ = events;
  }
  std::set<std::uint16_t> core;
  for (const xDevice& d : xCoreInputList_) core.insert(d.deviceID);
  ActivityDetector detector({xClip_, &isBlocked_, &isGrabbed_, block, unblock, std::move(core),
                             [this] {
                               const bool released = UnGrabdevices();
                               std::function<void(bool)> cb;
                               {
                                 std::lock_guard lock(callbackMu_);
                                 // The callback is copied under the lock and called outside it, so
                                 // callbackMu_ is not held while it runs.
                                 cb = unGrabCallBack_;
                               }
                               if (cb) cb(released);
                             },
                             [this] { ReleaseHeldButton(); }});

  // Ends with the caller's token or with Cleanup.
  std::stop_source ended;
  // Both stop sources feed one, so the loop waits on a single token; the callbacks are declared
  // after ended and so are removed before it is destroyed.
  std::stop_callback byCaller(stop, [&] { ended.request_stop(); });
  std::stop_callback byCleanup(stop_.get_token(), [&] { ended.request_stop(); });
  constexpr const char* tag = "input::processEvent::";
  logger::Println(tag, " started event loop ");
  queue::Ticker ticker(timing_.activityWindow);
  for (;;) {
    if (ended.stop_requested()) {
      logger::Println(tag, " closing context");
      break;
    }
    if (pumpEnded_.load()) {
      logger::Println(tag, " closing event loop");
      break;
    }
    events->TryPop();
    queue::Select sel;
    sel.on(ticker.ticks(), [&](queue::Clock::time_point) { detector.Tick(); });
    sel.on(*out, [&](XiEvent ev) { detector.Event(ev); });
    // The wait never exceeds detectorWake, so the checks above run at least that often.
    sel.wait_for(ended.get_token(), timing_.detectorWake);
  }
  std::lock_guard lock(eventsMu_);
  // Clears events_ only if it is still this run's queue, leaving a newer run's queue in place.
  if (events_ == events) events_.reset();
}

}  // namespace rc::input
