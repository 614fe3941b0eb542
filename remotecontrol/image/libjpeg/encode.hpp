#pragma once
// JPEG compression of BGR and BGRA records through TurboJPEG: 4:2:0 chroma, fast integer DCT,
// pixels read in place with the record's row pitch (no colour conversion, no copy). Safe to call
// from several threads at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remotecontrol/image/image.hpp"

namespace rc::libjpeg {

inline constexpr int kDefaultQuality = 75;

// Appends the JPEG of `img` to `sink`. `pixels` are the image's bytes (its Pixels()); `quality`
// (1..100) goes to TurboJPEG unchanged, 75 when absent. On an error nothing is appended; the
// texts are "image with invalid size, dx: D, dy: D (both must be > 0)", "error initializing
// compressor", "error compressing image", or one naming pixel bytes that do not cover the image.
std::expected<void, std::string> Encode(std::vector<std::uint8_t>& sink, const image::BinaryImage& img,
                                        std::span<const std::uint8_t> pixels,
                                        std::optional<int> quality = std::nullopt);
std::expected<void, std::string> Encode(std::string& sink, const image::BinaryImage& img,
                                        std::span<const std::uint8_t> pixels,
                                        std::optional<int> quality = std::nullopt);

}  // namespace rc::libjpeg
