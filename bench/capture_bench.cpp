// Capture path benchmarks: change detection, X capture cycles, crops and JPEG encoding. Each
// measured figure is printed with its ratio to a floor measured in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <turbojpeg.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/logger/logger.hpp"
#include "remotecontrol/image/diff.hpp"
#include "remotecontrol/image/libjpeg/encode.hpp"
#include "remotecontrol/screen/capturer/capturer.hpp"
#include "remotecontrol/screen/screen.hpp"
#include "testing/x_dummy.hpp"
#include "testing/x_server.hpp"

namespace {

using rc::image::BGRA;
using rc::image::ImagePtr;
using rc::image::PixelBytes;
using rc::image::Rectangle;

// A desktop-like picture: gradients, flat panels and text-like speckle.
std::shared_ptr<BGRA> Desktop(int w, int h, unsigned seed = 1) {
  const int stride = w * 4;
  auto [pix, out] = PixelBytes::Allocate(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
  std::minstd_rand rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = out + static_cast<std::size_t>(y) * stride + x * 4;
      const bool panel = (x / 300 + y / 200) % 3 == 0;
      const bool text = panel && (y % 20) < 12 && (rng() % 5 == 0);
      p[0] = text ? 20 : panel ? 240 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = text ? 20 : panel ? 240 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = text ? 20 : panel ? 235 : static_cast<std::uint8_t>((x + y) & 0xff);
      p[3] = 0;
    }
  }
  return std::make_shared<BGRA>(std::move(pix), stride, Rectangle{{0, 0}, {w, h}});
}

std::shared_ptr<BGRA> Copy(const BGRA& src) {
  auto [pix, out] = PixelBytes::Allocate(src.Pix.size());
  std::memcpy(out, src.Pix.data(), src.Pix.size());
  return std::make_shared<BGRA>(std::move(pix), src.Stride, src.Rect);
}

void Touch(BGRA& img, int x, int y) {
  auto* p = const_cast<std::uint8_t*>(img.Pix.data()) + static_cast<std::size_t>(y) * img.Stride + x * 4;
  p[1] ^= 0x40;
}

// ---- change detection

struct Pair {
  std::shared_ptr<BGRA> a, b;
};

Pair MakePair(int w, int h, const char* kind) {
  Pair p{Desktop(w, h), nullptr};
  p.b = Copy(*p.a);
  const std::string k = kind;
  if (k == "one_pixel") Touch(*p.b, w / 2 + 3, h / 2 + 5);
  if (k == "all") {
    for (int y = 0; y < h; ++y) Touch(*p.b, (y * 7) % w, y);
    for (int ty = 0; ty < h; ty += 32)
      for (int tx = 0; tx < w; tx += 32) Touch(*p.b, tx, ty);
  }
  if (k == "checkerboard")
    for (int ty = 0; ty < h; ty += 32)
      for (int tx = 0; tx < w; tx += 32)
        if (((tx / 32) + (ty / 32)) % 2 == 0) Touch(*p.b, tx + 31, ty + 31);  // last row of the tile
  return p;
}

void RegisterDiff(int w, int h, const char* res) {
  for (const char* kind : {"identical", "one_pixel", "all", "checkerboard"}) {
    auto pair = std::make_shared<Pair>(MakePair(w, h, kind));
    benchmark::RegisterBenchmark((std::string("Diff/") + kind + "_" + res).c_str(), [pair](benchmark::State& st) {
      for (auto _ : st) {
        auto r = rc::image::Diff(*pair->a, *pair->b);
        benchmark::DoNotOptimize(r);
      }
    });
  }
  auto pair = std::make_shared<Pair>(MakePair(w, h, "identical"));
  benchmark::RegisterBenchmark((std::string("Floor/memcmp_") + res).c_str(), [pair](benchmark::State& st) {
    for (auto _ : st) {
      int r = std::memcmp(pair->a->Pix.data(), pair->b->Pix.data(), pair->a->Pix.size());
      benchmark::DoNotOptimize(r);
    }
  });
}

// ---- capture cycles on Xvfb

rc::testing::XServer& Xvfb() {
  static rc::testing::XServer server({.width = 1920, .height = 1080, .extra_args = {"-noreset"}});
  return server;
}

void CaptureCycle(benchmark::State& st, bool shm) {
  rc::screen::Options o;
  o.display = fmt::format(":{}", Xvfb().number());
  o.xauthority = Xvfb().auth_file();
  o.use_shm = shm;
  auto s = rc::screen::New(o);
  if (!s) {
    st.SkipWithError(s.error().c_str());
    return;
  }
  ImagePtr prev = *(*s)->Capture(0);
  for (auto _ : st) {
    auto cur = (*s)->Capture(0);
    if (!cur) {
      st.SkipWithError(cur.error().c_str());
      break;
    }
    auto r = rc::image::Diff(*prev, **cur);
    benchmark::DoNotOptimize(r);
    prev = *cur;
  }
  prev.reset();
  (*s)->Close();
}

void MemcpyFrame(benchmark::State& st) {
  const std::size_t n = 1920u * 1080u * 4u;
  std::vector<std::uint8_t> a(n, 1), b(n, 2);
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
}

long ReadRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The capture loop over two 1920x1080 monitors with a writer that takes every list: the resident
// memory it adds at its peak.
void LoopTwoMonitorsMemory(benchmark::State& st) {
  std::optional<rc::testing::DummyXorg> xorg;
  try {
    xorg.emplace();
  } catch (const std::exception& e) {
    st.SkipWithError(e.what());
    return;
  }
  xorg->SetOutputs({{0, 1920, 1080, 0, 0}, {1, 1920, 1080, 1920, 0}});
  rc::screen::Options o;
  o.display = fmt::format(":{}", xorg->server().number());
  o.xauthority = xorg->server().auth_file();
  long peak = 0;
  const long base = ReadRssKb();
  for (auto _ : st) {
    auto status = std::make_shared<rc::queue::Channel<rc::screen::MonitorStatus>>(4);
    auto rects = std::make_shared<rc::queue::Channel<Rectangle>>(1);
    std::stop_source stop, events;
    auto loop = rc::capturer::Start(status, rects, stop.get_token(), events.get_token(), o);
    for (int i = 0; i < 100; ++i) {
      auto l = loop->Frames->recv(std::stop_token{}, rc::queue::Clock::now() + std::chrono::seconds(10));
      if (!l) break;
      peak = std::max(peak, ReadRssKb());
    }
    stop.request_stop();
    loop.reset();
  }
  st.counters["peak_added_MiB"] = static_cast<double>(peak - base) / 1024.0;
  st.counters["frame_MiB"] = 1920.0 * 1080 * 4 / (1024.0 * 1024.0);
}

// ---- JPEG

std::shared_ptr<BGRA>& Frame1080() {
  static std::shared_ptr<BGRA> f = Desktop(1920, 1080, 7);
  return f;
}

void EncodeFull(benchmark::State& st, int quality) {
  const auto& img = *Frame1080();
  std::vector<std::uint8_t> sink;
  for (auto _ : st) {
    sink.clear();
    auto r = rc::libjpeg::Encode(sink, img, img.Pixels(), quality);
    benchmark::DoNotOptimize(r);
  }
  st.counters["jpeg_KiB"] = static_cast<double>(sink.size()) / 1024.0;
}

void DirectCompress(benchmark::State& st, int quality) {
  const auto& img = *Frame1080();
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  for (auto _ : st) {
    tjCompress2(h, img.Pix.data(), 1920, img.Stride, 1080, TJPF_BGRX, &out, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
    benchmark::DoNotOptimize(out);
  }
  tjFree(out);
  tjDestroy(h);
}

// A typical change: twelve lines of text of different lengths retyped in an editor.
struct TypicalDiff {
  std::shared_ptr<BGRA> before, after;
  std::vector<Rectangle> rects;
  Rectangle bounds;
};

TypicalDiff& Typical() {
  static TypicalDiff d = [] {
    TypicalDiff t;
    t.before = Desktop(1920, 1080, 3);
    t.after = Copy(*t.before);
    std::minstd_rand rng(5);
    for (int line = 0; line < 12; ++line) {
      const int y0 = 210 + line * 22;
      const int len = 100 + static_cast<int>(rng() % 800);
      for (int y = y0; y < y0 + 14; ++y)
        for (int x = 150; x < 150 + len; ++x)
          if (rng() % 3 == 0) Touch(*t.after, x, y);
    }
    t.rects = rc::image::Diff(*t.before, *t.after);
    t.bounds = t.rects.front();
    for (const auto& r : t.rects)
      t.bounds = rc::image::Rect(std::min(t.bounds.Min.X, r.Min.X), std::min(t.bounds.Min.Y, r.Min.Y),
                                 std::max(t.bounds.Max.X, r.Max.X), std::max(t.bounds.Max.Y, r.Max.Y));
    return t;
  }();
  return d;
}

void EncodeCrops(benchmark::State& st) {
  auto& t = Typical();
  ImagePtr after = t.after;
  std::vector<std::uint8_t> sink;
  for (auto _ : st) {
    sink.clear();
    for (const auto& r : t.rects) {
      auto crop = rc::image::Crop(after, r.Min, r.Max);
      auto res = rc::libjpeg::Encode(sink, *crop, crop->Pixels(), 60);
      benchmark::DoNotOptimize(res);
    }
  }
  st.counters["rects"] = static_cast<double>(t.rects.size());
  st.counters["jpeg_KiB"] = static_cast<double>(sink.size()) / 1024.0;
}

void EncodeBoundingArea(benchmark::State& st) {
  auto& t = Typical();
  ImagePtr after = t.after;
  auto crop = rc::image::Crop(after, t.bounds.Min, t.bounds.Max);
  std::vector<std::uint8_t> sink;
  for (auto _ : st) {
    sink.clear();
    auto res = rc::libjpeg::Encode(sink, *crop, crop->Pixels(), 60);
    benchmark::DoNotOptimize(res);
  }
}

// ---- ratios

struct Ratio {
  std::string name, floor;
  bool cpu;
  double target;  // 0: none
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ConsoleReporter(OO_Tabular), ratios_(std::move(ratios)) {}
  // With repetitions the median stands for the benchmark, else its single run.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && !medians_.contains(name))) {
        times_[name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
        if (median) medians_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-44s %-28s %8s %8s  %s\n", "measured", "floor", "ratio", "target", "");
    for (const auto& r : ratios_) {
      const auto a = Find(r.name), b = Find(r.floor);
      if (!a || !b) continue;
      const double ratio = r.cpu ? a->second / b->second : a->first / b->first;
      printf("%-44s %-28s %8.2f %8s  %s\n", r.name.c_str(), r.floor.c_str(), ratio,
             r.target > 0 ? std::to_string(r.target).substr(0, 4).c_str() : "-",
             r.target > 0 ? (ratio <= r.target ? "met" : "NOT MET") : "");
    }
  }

 private:
  std::optional<std::pair<double, double>> Find(const std::string& prefix) const {
    for (const auto& [name, t] : times_)
      if (name.rfind(prefix, 0) == 0) return t;
    return std::nullopt;
  }
  std::vector<Ratio> ratios_;
  std::map<std::string, std::pair<double, double>> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  rc::testing::TempDir logs;
  rc::logger::SetLogDir(logs.path().string(), "capture_bench.log");
  // First, so that its baseline holds none of the other benchmarks' buffers.
  benchmark::RegisterBenchmark("Capture/loop_two_monitors_memory", LoopTwoMonitorsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
  RegisterDiff(1920, 1080, "1080p");
  RegisterDiff(3840, 2160, "4k");
  benchmark::RegisterBenchmark("Floor/memcpy_frame_1080p", MemcpyFrame)->MeasureProcessCPUTime();
  benchmark::RegisterBenchmark("Capture/shm_unchanged_1080p", CaptureCycle, true)->MeasureProcessCPUTime();
  benchmark::RegisterBenchmark("Capture/getimage_unchanged_1080p", CaptureCycle, false)->MeasureProcessCPUTime();
  for (int q : {15, 40, 60, 90}) {
    benchmark::RegisterBenchmark(("Encode/full_1080p_q" + std::to_string(q)).c_str(), EncodeFull, q);
    benchmark::RegisterBenchmark(("Floor/tjCompress2_1080p_q" + std::to_string(q)).c_str(), DirectCompress, q);
  }
  benchmark::RegisterBenchmark("Encode/typical_diff_crops_q60", EncodeCrops);
  benchmark::RegisterBenchmark("Floor/encode_bounding_area_q60", EncodeBoundingArea);

  std::vector<Ratio> ratios;
  for (const char* res : {"1080p", "4k"}) {
    const std::string r = res;
    ratios.push_back({"Diff/identical_" + r, "Floor/memcmp_" + r, false, 1.3});
    for (const char* k : {"one_pixel", "all", "checkerboard"})
      ratios.push_back({std::string("Diff/") + k + "_" + r, "Floor/memcmp_" + r, false, 0});
  }
  ratios.push_back({"Capture/shm_unchanged_1080p", "Floor/memcpy_frame_1080p", true, 1.5});
  ratios.push_back({"Capture/getimage_unchanged_1080p", "Floor/memcpy_frame_1080p", true, 0});
  for (int q : {15, 40, 60, 90})
    ratios.push_back({"Encode/full_1080p_q" + std::to_string(q), "Floor/tjCompress2_1080p_q" + std::to_string(q), false, 1.05});
  ratios.push_back({"Encode/typical_diff_crops_q60", "Floor/encode_bounding_area_q60", false, 0});

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
