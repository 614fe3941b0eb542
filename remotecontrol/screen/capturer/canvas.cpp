/*
 * Keeps a monitor's newest full image in up to three reusable buffers, so a capture of one area
 * yields a whole image without capturing the whole monitor. Reset and Advance take whole captures
 * and mark each buffer stale, either everywhere or only in the changed rectangles. Patch picks a
 * buffer that no image holds, copies in its stale regions from the newest image, writes the part
 * and marks the other buffers stale there. View ties a buffer's users count to the images over it,
 * so Patch writes only bytes nobody reads.
 */
#include "remotecontrol/screen/capturer/canvas.hpp"

#include <cstring>

namespace rc::capturer {

// An image over the buffer's bytes; the buffer counts it as a user until the last copy goes.
image::ImagePtr MonitorCanvas::View(const std::shared_ptr<Buffer>& buffer, const image::BinaryImage& like) {
  buffer->users.fetch_add(1, std::memory_order_relaxed);
  // The deleter's release decrement pairs with the acquire load in Patch.
  std::shared_ptr<const void> lease(buffer->bytes.data(), [buffer](const void*) {
    buffer->users.fetch_sub(1, std::memory_order_release);
  });
  image::PixelBytes pix(std::move(lease), buffer->bytes.data(), buffer->bytes.size());
  // The view copies `like`'s stride and bounds and picks BGRA or BGR from its color model.
  if (like.ColorModel()->kind() == image::PixelModel::Kind::BGRA) {
    return std::make_shared<image::BGRA>(std::move(pix), like.BytesPerRow(), like.Bounds());
  }
  return std::make_shared<image::BGR>(std::move(pix), like.BytesPerRow(), like.Bounds());
}

namespace {

// Copies the rows of `r` (counted from the first pixel) from `src` into `dst`, both laid out as
// `like`.
void CopyArea(std::uint8_t* dst, const std::uint8_t* src, const image::BinaryImage& like, const image::Rectangle& r) {
  // Both images share one stride, so one offset serves both. Example: stride 392, 4 bytes per
  // pixel, r from (2,1) to (5,3): rows 1 and 2, each 12 bytes from y*392+8.
  const auto stride = static_cast<std::size_t>(like.BytesPerRow());
  const auto n = static_cast<std::size_t>(like.BytesPerPixel());
  const auto width = static_cast<std::size_t>(r.Dx()) * n;
  for (int y = r.Min.Y; y < r.Max.Y; ++y) {
    const std::size_t off = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(r.Min.X) * n;
    std::memcpy(dst + off, src + off, width);
  }
}

}  // namespace

void MonitorCanvas::Reset(image::ImagePtr whole) {
  newest_ = std::move(whole);
  newest_buffer_ = -1;
  for (auto& b : buffers_) b->stale.assign(1, image::Rectangle{});  // empty rectangle: everything
}

void MonitorCanvas::Advance(image::ImagePtr whole, const std::vector<image::Rectangle>& changed) {
  // Without a previous image, or with any change in layout, the stale rectangles would not apply,
  // so it starts over.
  if (!newest_ || !whole || whole->ColorModel() != newest_->ColorModel() || whole->Bounds() != newest_->Bounds() ||
      whole->BytesPerRow() != newest_->BytesPerRow()) {
    Reset(std::move(whole));
    return;
  }
  newest_ = std::move(whole);
  newest_buffer_ = -1;
  for (auto& b : buffers_) {
    // More than 16 rectangles collapse to one "everything" mark. Example: 10 stale plus 7 changed
    // is 17, so the whole buffer is stale.
    if (b->stale.size() + changed.size() > kStaleLimit) b->stale.assign(1, image::Rectangle{});
    else b->stale.insert(b->stale.end(), changed.begin(), changed.end());
  }
}

image::ImagePtr MonitorCanvas::Patch(const image::BinaryImage& part, const image::Rectangle& area) {
  if (!newest_ || !newest_->Complete() || !part.Complete()) return nullptr;
  const image::Rectangle bounds = newest_->Bounds();
  // `area` is in monitor pixels from 0,0, so the bounds are moved to the origin before the
  // containment check.
  const image::Rectangle whole{{0, 0}, {bounds.Dx(), bounds.Dy()}};
  if (part.ColorModel() != newest_->ColorModel() || area.Empty() || !whole.Contains(area) ||
      part.Bounds().Dx() != area.Dx() || part.Bounds().Dy() != area.Dy()) {
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(newest_->BytesPerRow()) * static_cast<std::size_t>(bounds.Dy());
  // The newest image must hold stride times height bytes, the amount copied below.
  if (newest_->Pixels().size() < size) return nullptr;

  // A buffer nobody holds: only this canvas has its bytes.
  int pick = -1;
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    // Acquire pairs with the release of the last image's owner: its reads are over.
    if (static_cast<int>(i) != newest_buffer_ && buffers_[i]->users.load(std::memory_order_acquire) == 0 &&
        buffers_[i]->bytes.size() == size) {
      pick = static_cast<int>(i);
      break;
    }
  }
  if (pick < 0) {
    // At most kBuffers exist; when each is held, null tells the caller to capture the whole
    // monitor.
    if (buffers_.size() >= kBuffers) return nullptr;
    buffers_.push_back(std::make_shared<Buffer>(size));
    buffers_.back()->stale.assign(1, image::Rectangle{});
    pick = static_cast<int>(buffers_.size()) - 1;
  }
  Buffer& target = *buffers_[static_cast<std::size_t>(pick)];
  std::uint8_t* dst = target.bytes.data();
  const std::uint8_t* src = newest_->Pixels().data();
  bool all = false;
  // An empty rectangle anywhere in the list means the whole buffer is copied.
  for (const auto& r : target.stale) all = all || r.Empty();
  if (all) {
    std::memcpy(dst, src, size);
  } else {
    for (const auto& r : target.stale) CopyArea(dst, src, *newest_, r);
  }
  target.stale.clear();

  // The new pixels, row by row from the part's own layout.
  const auto n = static_cast<std::size_t>(part.BytesPerPixel());
  const auto stride = static_cast<std::size_t>(newest_->BytesPerRow());
  for (int y = 0; y < area.Dy(); ++y) {
    std::memcpy(dst + static_cast<std::size_t>(area.Min.Y + y) * stride + static_cast<std::size_t>(area.Min.X) * n,
                part.Pixels().data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(part.BytesPerRow()),
                static_cast<std::size_t>(area.Dx()) * n);
  }
  // Every other buffer now differs inside `area`; once a list holds 16 entries it becomes
  // "everything".
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (static_cast<int>(i) == pick) continue;
    auto& stale = buffers_[i]->stale;
    if (stale.size() >= kStaleLimit) stale.assign(1, image::Rectangle{});
    else stale.push_back(area);
  }
  // The canvas now holds a view over the picked buffer, so that buffer is skipped until a later
  // Patch replaces it.
  newest_ = View(buffers_[static_cast<std::size_t>(pick)], *newest_);
  newest_buffer_ = pick;
  return newest_;
}

}  // namespace rc::capturer
