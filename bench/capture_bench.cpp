// Capture path benchmarks: change detection, X capture cycles, crops and JPEG encoding. Each
// benchmark times its subject and its floor alternately in the same iterations (thread CPU
// time), so that a busy machine disturbs both alike, and prints both with their ratio.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <turbojpeg.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <tuple>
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
  // Each row is w pixels of four bytes with no padding, so stride is w * 4, and the buffer holds
  // exactly stride * h bytes.
  const int stride = w * 4;
  auto [pix, out] = PixelBytes::Allocate(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
  std::minstd_rand rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = out + static_cast<std::size_t>(y) * stride + x * 4;
      // Panels are 300x200 blocks where the block indices sum to a multiple of 3: (100, 100) gives
      // 0 + 0, a panel, while (650, 450) gives 2 + 2 = 4, a gradient pixel.
      const bool panel = (x / 300 + y / 200) % 3 == 0;
      // Short-circuiting draws from rng only inside the first 12 rows of each 20-row band of a
      // panel, so a seed always yields the same picture.
      const bool text = panel && (y % 20) < 12 && (rng() % 5 == 0);
      p[0] = text ? 20 : panel ? 240 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = text ? 20 : panel ? 240 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = text ? 20 : panel ? 235 : static_cast<std::uint8_t>((x + y) & 0xff);
      // The fourth byte stays zero; the TurboJPEG floor below reads the buffer as TJPF_BGRX, which
      // ignores it.
      p[3] = 0;
    }
  }
  return std::make_shared<BGRA>(std::move(pix), stride, Rectangle{{0, 0}, {w, h}});
}

// A separate allocation of the same size, so touching the copy leaves the source as it was; stride
// and rectangle carry over.
std::shared_ptr<BGRA> Copy(const BGRA& src) {
  auto [pix, out] = PixelBytes::Allocate(src.Pix.size());
  std::memcpy(out, src.Pix.data(), src.Pix.size());
  return std::make_shared<BGRA>(std::move(pix), src.Stride, src.Rect);
}

void Touch(BGRA& img, int x, int y) {
  // Pix only hands out const data, so the write goes through a cast straight into the shared
  // bytes. XOR with 0x40 on the green byte always changes the pixel, and a second touch restores
  // it.
  auto* p = const_cast<std::uint8_t*>(img.Pix.data()) + static_cast<std::size_t>(y) * img.Stride + x * 4;
  p[1] ^= 0x40;
}

// ---- pairs of subject and floor

double ThreadCpuSeconds() {
  // Thread CPU time leaves out time this thread spends waiting, so subject and floor are charged
  // only for their own work.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Target {
  std::string name;
  // A zero target prints "-" in the summary and is never judged met or not met.
  double target;  // 0: none
};
std::vector<Target>& Targets() {
  // A function-local static, so the registrations in main and the reporter's Finalize share one
  // list, in registration order.
  static std::vector<Target> t;
  return t;
}

// Registers a benchmark whose iterations run `subject` then `floor`, each timed apart. The
// reported time is the subject's; counters give both in microseconds and their ratio.
template <class Setup>
void RegisterPair(const std::string& name, double target, Setup setup) {
  Targets().push_back({name, target});
  benchmark::RegisterBenchmark(name.c_str(), [setup](benchmark::State& st) {
    // setup runs once per run, outside the timed loop; an empty subject means it has already
    // skipped the run.
    auto [subject, floor] = setup(st);
    if (!subject) return;
    double s_total = 0, f_total = 0;
    for (auto _ : st) {
      const double t0 = ThreadCpuSeconds();
      subject();
      const double t1 = ThreadCpuSeconds();
      floor();
      const double t2 = ThreadCpuSeconds();
      s_total += t1 - t0;
      f_total += t2 - t1;
      // Only the subject's time goes to the library, which UseManualTime makes the reported time.
      st.SetIterationTime(t1 - t0);
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["subject_us"] = s_total / n * 1e6;
    st.counters["floor_us"] = f_total / n * 1e6;
    // A floor that measured zero gives ratio 0 rather than a division by zero.
    st.counters["ratio"] = f_total > 0 ? s_total / f_total : 0;
  })->UseManualTime();
}

using Fn = std::function<void()>;

// ---- change detection against one memcmp over the same bytes

// a and b differ as `kind` says; c equals a, so that the floor always compares every byte.
struct Pair {
  // The pair is shared through pointers so that the copies std::function makes of the lambdas all
  // see one set of buffers.
  std::shared_ptr<BGRA> a, b, c;
};

Pair MakePair(int w, int h, const std::string& kind) {
  Pair p{Desktop(w, h), nullptr, nullptr};
  p.b = Copy(*p.a);
  p.c = Copy(*p.a);
  // One pixel just off-centre, (963, 545) at 1080p.
  if (kind == "one_pixel") Touch(*p.b, w / 2 + 3, h / 2 + 5);
  // The top-left pixel of every 32x32 tile: at 1080p, 60 columns by 34 rows of tiles, 2040
  // touches.
  if (kind == "all")
    for (int ty = 0; ty < h; ty += 32)
      for (int tx = 0; tx < w; tx += 32) Touch(*p.b, tx, ty);
  // Every other tile, on its bottom-right pixel. The last tile row is partial at both heights
  // (1080 and 2160 are not multiples of 32), so y is clamped: ty = 1056 gives 1087, clamped to
  // 1079.
  if (kind == "checkerboard")
    for (int ty = 0; ty < h; ty += 32)
      for (int tx = 0; tx < w; tx += 32)
        if (((tx / 32) + (ty / 32)) % 2 == 0) Touch(*p.b, tx + 31, std::min(h - 1, ty + 31));  // the tile's last row
  return p;
}

void RegisterDiff(int w, int h, const std::string& res) {
  for (const std::string kind : {"identical", "one_pixel", "all", "checkerboard"}) {
    // Only identical frames carry a target, 1.3 times the memcmp.
    RegisterPair("Diff/" + kind + "_" + res + "_vs_memcmp", kind == "identical" ? 1.3 : 0,
                 [w, h, kind](benchmark::State&) {
                   auto p = std::make_shared<Pair>(MakePair(w, h, kind));
                   Fn subject = [p] {
                     auto r = rc::image::Diff(*p->a, *p->b);
                     benchmark::DoNotOptimize(r);
                   };
                   Fn floor = [p] {
                     // Comparing a with its equal copy c, never with b, keeps memcmp from stopping
                     // early at the first difference.
                     int r = std::memcmp(p->a->Pix.data(), p->c->Pix.data(), p->a->Pix.size());
                     benchmark::DoNotOptimize(r);
                   };
                   return std::pair{subject, floor};
                 });
  }
}

// ---- capture cycles of an unchanged monitor on Xvfb against one memcpy of the frame

rc::testing::XServer& Xvfb() {
  // One server for both capture registrations, started on first use and kept to the end of the
  // program; -noreset keeps it from resetting when its last client disconnects.
  static rc::testing::XServer server({.width = 1920, .height = 1080, .extra_args = {"-noreset"}});
  return server;
}

void RegisterCapture(bool shm) {
  RegisterPair(std::string("Capture/") + (shm ? "shm" : "getimage") + "_unchanged_1080p_vs_memcpy", shm ? 1.5 : 0,
               [shm](benchmark::State& st) {
                 rc::screen::Options o;
                 o.display = fmt::format(":{}", Xvfb().number());
                 o.xauthority = Xvfb().auth_file();
                 o.use_shm = shm;
                 auto s = rc::screen::New(o);
                 if (!s) {
                   st.SkipWithError(s.error().c_str());
                   // Empty functions make RegisterPair return without timing, after SkipWithError
                   // has marked the run.
                   return std::pair{Fn{}, Fn{}};
                 }
                 auto screen = *s;
                 // The first capture is taken in setup, so the first timed cycle compares two real
                 // frames.
                 auto prev = std::make_shared<ImagePtr>(*screen->Capture(0));
                 // One capture and one comparison with the previous capture: an unchanged cycle.
                 Fn subject = [screen, prev] {
                   auto cur = screen->Capture(0);
                   // A failed capture still counts its time but compares nothing.
                   if (!cur) return;
                   auto r = rc::image::Diff(**prev, **cur);
                   benchmark::DoNotOptimize(r);
                   *prev = *cur;
                 };
                 // One 1080p BGRA frame: 1920 * 1080 * 4 = 8,294,400 bytes.
                 const std::size_t n = 1920u * 1080u * 4u;
                 auto bufs = std::make_shared<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>(
                     std::vector<std::uint8_t>(n, 1), std::vector<std::uint8_t>(n, 2));
                 Fn floor = [bufs, n] {
                   std::memcpy(bufs->second.data(), bufs->first.data(), n);
                   // ClobberMemory keeps the copy from being dropped, since nothing reads the
                   // destination.
                   benchmark::ClobberMemory();
                 };
                 return std::pair{subject, floor};
               });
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
    // The dummy server can throw while starting, so it is built inside try through the optional.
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
  // The baseline comes after the server is up and before the loop starts, so peak minus base
  // counts only what the loop adds.
  const long base = ReadRssKb();
  for (auto _ : st) {
    auto status = std::make_shared<rc::queue::Channel<rc::screen::MonitorStatus>>(4);
    auto rects = std::make_shared<rc::queue::Channel<Rectangle>>(1);
    std::stop_source stop, events;
    auto loop = rc::capturer::Start(status, rects, stop.get_token(), events.get_token(), o);
    for (int i = 0; i < 100; ++i) {
      // Waits up to 10 s for each list; a default stop token never cancels, so only the deadline
      // or an empty result ends the wait early.
      auto l = loop->Frames->recv(std::stop_token{}, rc::queue::Clock::now() + std::chrono::seconds(10));
      if (!l) break;
      peak = std::max(peak, ReadRssKb());
    }
    stop.request_stop();
    // The stop is requested before the loop is released.
    loop.reset();
  }
  st.counters["peak_added_MiB"] = static_cast<double>(peak - base) / 1024.0;
  // About 7.91 MiB, so the peak added memory can be read as a count of frames.
  st.counters["frame_MiB"] = 1920.0 * 1080 * 4 / (1024.0 * 1024.0);
}

// ---- JPEG against direct TurboJPEG calls

void RegisterEncodeFull(int quality) {
  RegisterPair("Encode/full_1080p_q" + std::to_string(quality) + "_vs_tjCompress2", 1.05, [quality](benchmark::State&) {
    auto img = Desktop(1920, 1080, 7);
    auto sink = std::make_shared<std::vector<std::uint8_t>>();
    Fn subject = [img, sink, quality] {
      sink->clear();
      auto r = rc::libjpeg::Encode(*sink, *img, img->Pixels(), quality);
      benchmark::DoNotOptimize(r);
    };
    struct Direct {
      // Handle and output buffer live across iterations; TurboJPEG grows out and size as needed,
      // and the destructor frees both when the last lambda copy goes.
      tjhandle h = tjInitCompress();
      unsigned char* out = nullptr;
      unsigned long size = 0;
      ~Direct() {
        tjFree(out);
        tjDestroy(h);
      }
    };
    auto d = std::make_shared<Direct>();
    Fn floor = [img, d, quality] {
      // Width and height are written out to match Desktop(1920, 1080, 7); 4:2:0 subsampling with
      // the fast DCT.
      tjCompress2(d->h, img->Pix.data(), 1920, img->Stride, 1080, TJPF_BGRX, &d->out, &d->size, TJSAMP_420, quality,
                  TJFLAG_FASTDCT);
      benchmark::DoNotOptimize(d->out);
    };
    return std::pair{subject, floor};
  });
}

// A typical change: twelve lines of text of different lengths retyped in an editor. Its crops
// are encoded one by one against one encode of their bounding area.
void RegisterEncodeCrops() {
  RegisterPair("Encode/typical_diff_crops_q60_vs_one_area", 0, [](benchmark::State& st) {
    auto before = Desktop(1920, 1080, 3);
    auto after = Copy(*before);
    std::minstd_rand rng(5);
    for (int line = 0; line < 12; ++line) {
      // Each line is 14 rows tall with an 8-row gap, from y = 210 down to 465; lengths run from
      // 100 to 899 pixels starting at x = 150.
      const int y0 = 210 + line * 22;
      const int len = 100 + static_cast<int>(rng() % 800);
      for (int y = y0; y < y0 + 14; ++y)
        for (int x = 150; x < 150 + len; ++x)
          if (rng() % 3 == 0) Touch(*after, x, y);
    }
    auto rects = rc::image::Diff(*before, *after);
    // bounds starts from the first rectangle and grows to the smallest rectangle holding all of
    // them.
    Rectangle bounds = rects.front();
    for (const auto& r : rects)
      bounds = rc::image::Rect(std::min(bounds.Min.X, r.Min.X), std::min(bounds.Min.Y, r.Min.Y),
                               std::max(bounds.Max.X, r.Max.X), std::max(bounds.Max.Y, r.Max.Y));
    st.counters["rects"] = static_cast<double>(rects.size());
    ImagePtr frame = after;
    // The floor's single crop also covers the unchanged pixels between the rectangles.
    auto area = rc::image::Crop(frame, bounds.Min, bounds.Max);
    auto sink = std::make_shared<std::vector<std::uint8_t>>();
    // Each iteration crops every rectangle again, so cropping is part of the subject's cost; the
    // sink is cleared once, so all encodings append to it.
    Fn subject = [frame, rects, sink] {
      sink->clear();
      for (const auto& r : rects) {
        auto crop = rc::image::Crop(frame, r.Min, r.Max);
        auto res = rc::libjpeg::Encode(*sink, *crop, crop->Pixels(), 60);
        benchmark::DoNotOptimize(res);
      }
    };
    Fn floor = [area, sink] {
      sink->clear();
      auto res = rc::libjpeg::Encode(*sink, *area, area->Pixels(), 60);
      benchmark::DoNotOptimize(res);
    };
    return std::pair{subject, floor};
  });
}

// ---- summary

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Tabular output gives the counters columns of their own.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  // With repetitions the median stands for the benchmark, else its single run.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // A name's median aggregate overrides its plain runs: with three repetitions, each run
      // overwrites the row, then the median replaces it and marks the name, and mean and stddev
      // aggregates are skipped.
      if (!median && (r.run_type != Run::RT_Iteration || medians_.contains(name))) continue;
      if (median) medians_.insert(name);
      auto get = [&](const char* k) {
        auto it = r.counters.find(k);
        return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
      };
      // A missing counter reads as 0.
      rows_[name] = {get("subject_us"), get("floor_us"), get("ratio")};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-48s %12s %12s %7s %7s\n", "subject_vs_floor", "subject_us", "floor_us", "ratio", "target");
    for (const auto& t : Targets()) {
      const auto it = rows_.find(t.name);
      // Benchmarks that were filtered out or failed have no row and are left out of the summary.
      if (it == rows_.end()) continue;
      const auto& [sub, flo, ratio] = it->second;
      // A target is met when the ratio is at or below it.
      printf("%-48s %12.1f %12.1f %7.2f %7s %s\n", t.name.c_str(), sub, flo, ratio,
             t.target > 0 ? fmt::format("{:.2f}", t.target).c_str() : "-",
             t.target > 0 ? (ratio <= t.target ? "met" : "NOT MET") : "");
    }
  }

 private:
  // Subject microseconds, floor microseconds and ratio, keyed by function name.
  std::map<std::string, std::tuple<double, double, double>> rows_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  rc::testing::TempDir logs;
  // Log output from the capture code goes to a file in a temporary directory made for this run.
  rc::logger::SetLogDir(logs.path().string(), "capture_bench.log");
  // First, so that its baseline holds none of the other benchmarks' buffers.
  benchmark::RegisterBenchmark("Capture/loop_two_monitors_memory", LoopTwoMonitorsMemory)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  // All benchmarks are registered before Initialize, so the library's filter flags apply to them.
  RegisterDiff(1920, 1080, "1080p");
  RegisterDiff(3840, 2160, "4k");
  RegisterCapture(true);
  RegisterCapture(false);
  for (int q : {15, 40, 60, 90}) RegisterEncodeFull(q);
  RegisterEncodeCrops();

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Runs through this reporter, so the console output is followed by the subject-versus-floor
  // summary.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
