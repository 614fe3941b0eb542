/*
 * Implements the X11 Screen. New opens a connection, reads the root's depth and pixmap format into
 * a PixelLayout, discovers the monitors and builds an XScreen, trying shared memory if the options
 * ask for it. A capture validates a monitor rectangle and computes its padded stride. It then
 * tries an MIT-SHM GetImage into a pooled segment and falls back to a plain GetImage whose reply
 * becomes the image's storage. Either way, CreateBinaryImage wraps the bytes. Two eventfds signal
 * the event tasks: one is written when they are told to stop, the other after each capture.
 */
#include "remotecontrol/screen/x_screen.hpp"

#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <fmt/format.h>

#include <algorithm>

#include "internal/logger/logger.hpp"
#include "remotecontrol/screen/monitors.hpp"

namespace rc::screen {

namespace {
// Shared-memory captures ask for the low 24 planes only. The screen test expects the fourth byte
// of such BGRA pixels to read 0.
constexpr std::uint32_t kShmPlaneMask = 0x00ffffff;
constexpr std::uint32_t kPlainPlaneMask = 0xffffffff;
// Segments are capped at 1 GiB; a monitor needing more skips shared memory, and captures then use
// plain GetImage.
constexpr long long kMaxSegmentBytes = 1LL << 30;
}  // namespace

std::string log_text(const Monitor& m) {
  // Prints the monitor's rectangle followed by its three flags, inside braces.
  return fmt::format("{{{} {} {} {}}}", image::log_text(m.Resolution), m.IsMonitored, m.IsLive, m.IsShared);
}

std::expected<ScreenPtr, std::string> New(const Options& options) {
  logger::Println("screen::new_linux::", " creating screen object");
  auto conn = XConnection::Open(options.display, options.xauthority);
  if (!conn) {
    logger::Println("screen::new_linux::", " " + conn.error());
    return std::unexpected(conn.error());
  }
  const xcb_screen_t* root = RootScreen(**conn);
  if (!root) {
    logger::Println("screen::new_linux::", " error getting screen setup");
    return std::unexpected(std::string("error getting screen setup"));
  }
  // The root depth's pixmap format supplies bits per pixel and scanline pad. For example, depth 24
  // with 32 bpp becomes BGRA with a 32-bit pad.
  const auto format = FindFormatByDepth(xcb_get_setup((*conn)->get()), root->root_depth);
  if (!format) return std::unexpected(std::string("no pixmap format for the root depth"));
  const PixelLayout layout{FormatFor(root->root_depth, format->bits_per_pixel), format->bits_per_pixel,
                           format->scanline_pad};
  std::vector<Monitor> monitors = DiscoverMonitors(**conn, *root);
  auto s = std::make_shared<XScreen>(options, *conn, *root, layout, std::move(monitors));
  // The result of EnableShm is ignored: on failure the Screen simply captures with plain GetImage.
  if (options.use_shm) s->EnableShm();
  return s;
}

XScreen::XScreen(Options options, XConnectionPtr conn, const xcb_screen_t& root, PixelLayout layout,
                 std::vector<Monitor> monitors)
    : options_(std::move(options)),
      conn_(std::move(conn)),
      root_(root.root),
      root_width_(root.width_in_pixels),
      root_height_(root.height_in_pixels),
      layout_(layout),
      monitors_(std::move(monitors)) {
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn_->get(), &xcb_randr_id);
  // The event base is kept so RandR events can be recognised among raw event codes. It keeps its
  // default when RandR is absent.
  if (randr && randr->present) randr_event_base_ = randr->first_event;
  // libxcb grows a connection's table of extensions when one is first named, and a thread that
  // looked another one up just before may then read the table it replaced (and take a present
  // extension for missing, which closes the connection): every extension the event tasks name
  // is named here, before they start.
  xcb_prefetch_extension_data(conn_->get(), &xcb_xfixes_id);
  // Both eventfds are non-blocking, so the writes below never stall. A failed eventfd leaves -1,
  // which every writer checks before writing.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  nudge_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The callback runs when tasks_stop_ is requested, waking whatever waits on wake_fd_.
  wake_on_stop_.emplace(tasks_stop_.get_token(), std::function<void()>([this] {
                          const std::uint64_t one = 1;
                          if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
                            // eventfd writes only fail on overflow, when it is readable anyway
                          }
                        }));
  // A separate connection serves pointer queries. Failing to open it is only logged and does not
  // fail the Screen.
  if (auto pointer = XConnection::Open(options_.display, options_.xauthority)) {
    pointer_conn_ = std::move(*pointer);
  } else {
    logger::Println("screen::new_linux::", " no connection for pointer queries: ", pointer.error());
  }
}

XScreen::~XScreen() {
  ctx_link_.reset();
  // The tasks are joined before the stop callback and the eventfds are released, since the tasks
  // and the callback use them.
  StopTasks();
  wake_on_stop_.reset();
  if (pool_) pool_->Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (nudge_fd_ >= 0) ::close(nudge_fd_);
}

bool XScreen::EnableShm() {
  if (layout_.format == ImgFormat::Unknown) return false;
  xcb_connection_t* c = conn_->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (!ext || !ext->present) return false;
  XPtr<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!v) return false;
  long long size = 0;
  for (const auto& m : monitors_)
    size = std::max(size, RowBytes(layout_, m.Resolution.Dx()) * std::max(0, m.Resolution.Dy()));
  if (size <= 0 || size > kMaxSegmentBytes) return false;
  // Each monitor's previous image, the list waiting for the writer, the list being encoded and
  // the capture in progress each hold a segment.
  const int limit = 4 * static_cast<int>(monitors_.size()) + 2;
  auto pool = std::make_shared<ShmPool>(conn_, static_cast<std::size_t>(size), limit);
  std::string why;
  // Priming makes one segment now, so a server that refuses to attach is found at creation rather
  // than on the first capture.
  if (!pool->Prime(&why)) {
    logger::Println("screen::new_linux::", " shared memory not used:", why);
    return false;
  }
  pool_ = std::move(pool);
  return true;
}

std::expected<image::ImagePtr, std::string> XScreen::Capture(MonitorID id) {
  // Ids index monitors_ directly; anything outside 0 to size-1 is kCaptureFailed.
  if (id < 0 || static_cast<std::size_t>(id) >= monitors_.size()) return std::unexpected(std::string(kCaptureFailed));
  return CaptureRoot(monitors_[static_cast<std::size_t>(id)].Resolution);
}

std::expected<image::ImagePtr, std::string> XScreen::CaptureArea(MonitorID id, const Rectangle& area) {
  if (id < 0 || static_cast<std::size_t>(id) >= monitors_.size()) return std::unexpected(std::string(kCaptureFailed));
  const Rectangle m = monitors_[static_cast<std::size_t>(id)].Resolution;
  // The area is relative to the monitor. For example, a monitor at (1920,0) with area
  // (10,10)-(20,20) captures root (1930,10)-(1940,20), which must be non-empty and lie inside the
  // monitor.
  const Rectangle r{{m.Min.X + area.Min.X, m.Min.Y + area.Min.Y}, {m.Min.X + area.Max.X, m.Min.Y + area.Max.Y}};
  if (r.Empty() || !m.Contains(r)) return std::unexpected(std::string(kCaptureFailed));
  return CaptureRoot(r);
}

std::expected<image::ImagePtr, std::string> XScreen::CaptureRoot(const Rectangle& r) {
  if (layout_.format == ImgFormat::Unknown) return std::unexpected(std::string(kUnknownFormat));
  const long long stride = RowBytes(layout_, r.Dx());
  // Width and height travel in 16-bit request fields, so larger values are refused here instead of
  // being truncated.
  if (r.Empty() || stride <= 0 || r.Dx() > 0xffff || r.Dy() > 0xffff) return std::unexpected(std::string(kCaptureFailed));
  // The result starts as an error, so a Screen without a pool goes straight to the plain capture.
  std::expected<image::ImagePtr, std::string> img = std::unexpected(std::string());
  if (pool_) img = CaptureShm(r, stride);
  // Any shared-memory failure, including a closed or exhausted pool, falls back to plain GetImage
  // for this capture only.
  if (!img) img = CapturePlain(r, stride);
  // The reply wait may have read events off the shared connection into XCB's queue.
  const std::uint64_t one = 1;
  if (nudge_fd_ >= 0 && ::write(nudge_fd_, &one, sizeof one) < 0) {
    // only fails on overflow, when the reader is due to look anyway
  }
  return img;
}

std::expected<image::ImagePtr, std::string> XScreen::CaptureShm(const Rectangle& r, long long stride) {
  std::shared_ptr<const ShmSegment> seg = pool_->Acquire();
  const long long need = stride * r.Dy();
  // A null segment means the pool is closed or at its limit. The size check refuses rectangles
  // needing more bytes than a segment holds.
  if (!seg || need > static_cast<long long>(seg->size())) return std::unexpected(std::string("no free segment"));
  xcb_connection_t* c = conn_->get();
  xcb_generic_error_t* e = nullptr;
  XPtr<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, root_, static_cast<std::int16_t>(r.Min.X), static_cast<std::int16_t>(r.Min.Y),
                        static_cast<std::uint16_t>(r.Dx()), static_cast<std::uint16_t>(r.Dy()), kShmPlaneMask,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg->seg(), 0),
      &e));
  XPtr<xcb_generic_error_t> err(e);
  // A refused request leaves the segment's old content; it must never pass for a capture.
  if (!reply || err || reply->size < need) return std::unexpected(std::string(kCaptureFailed));
  const std::uint8_t* data = seg->data();
  // The image owns the segment through PixelBytes. Releasing the last image runs the segment's
  // deleter, which hands it back to the pool or frees it.
  image::PixelBytes bytes(std::shared_ptr<const void>(std::move(seg)), data, static_cast<std::size_t>(need));
  return CreateBinaryImage(std::move(bytes), layout_.format, r.Dx(), r.Dy(), stride);
}

std::expected<image::ImagePtr, std::string> XScreen::CapturePlain(const Rectangle& r, long long stride) {
  xcb_connection_t* c = conn_->get();
  // The reply is wrapped in a shared_ptr that frees it with free, so PixelBytes can share its
  // ownership.
  std::shared_ptr<xcb_get_image_reply_t> reply(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(r.Min.X),
                                        static_cast<std::int16_t>(r.Min.Y), static_cast<std::uint16_t>(r.Dx()),
                                        static_cast<std::uint16_t>(r.Dy()), kPlainPlaneMask),
                          nullptr),
      FreeDeleter());
  if (!reply) return std::unexpected(std::string(kCaptureFailed));
  const int len = xcb_get_image_data_length(reply.get());
  // A plain reply follows the server's padded pitch too, so its data must cover stride times rows.
  if (len < 0 || len < stride * r.Dy()) return std::unexpected(std::string(kCaptureFailed));
  // The reply is the image's storage: its bytes are not copied.
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  image::PixelBytes bytes(std::shared_ptr<const void>(std::move(reply)), data, static_cast<std::size_t>(len));
  return CreateBinaryImage(std::move(bytes), layout_.format, r.Dx(), r.Dy(), stride);
}

std::optional<std::vector<Rectangle>> XScreen::TakeDamage() {
  // The damage tracker is opened only on the first call. If it fails, every later call reports
  // nothing known without retrying.
  if (!damage_tried_) {
    damage_tried_ = true;
    damage_ = DamageTracker::Open(options_.display, options_.xauthority);
  }
  if (!damage_) return std::nullopt;
  return damage_->Take();
}

void XScreen::StopTasks() {
  tasks_stop_.request_stop();
  // The threads are swapped out under the lock and joined after it is released. A second call
  // finds the list empty and only repeats the stop request.
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(event_tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

void XScreen::Close() {
  if (conn_->HasError()) {
    logger::Println("Screen::Close::Close::", " error found in connection not closing");
  } else {
    logger::Println("Screen::new_Linux::Close::", " skipping connection close");
  }
  closeEvts_.try_send(true);
  StopTasks();
  // Only the pool's free segments go now; segments behind images still held are released when
  // those images are.
  if (pool_) pool_->Close();
  damage_.reset();
}

}  // namespace rc::screen
