// Costs of the wire protocol: image framing against a plain copy of the JPEG bytes, parsing a
// mouse line, turning a 40 KB file part away in every parser, and WriteBytes over loopback TLS.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "remotecontrol/conn/websocket.hpp"
#include "remotecontrol/protocol/frames.hpp"
#include "remotecontrol/protocol/parsers.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"

namespace {

// Initialised at namespace scope, so it runs during static initialisation before main, ahead of
// any benchmark that dials the gateway over TLS.
const bool kTrust = rc::testing::InstallTestTrust();

using rc::protocol::EncodedImage;

// Each buffer is filled with its own index cast to a byte, so contents repeat from index 256 on;
// the benchmarks use only the count and size.
std::vector<std::vector<std::uint8_t>> Jpegs(int count, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < count; ++i) out.emplace_back(size, static_cast<std::uint8_t>(i));
  return out;
}

// Framing of `images` JPEGs of `size` bytes each into one frame.
void BM_ImageFrame(benchmark::State& state) {
  // range(0) is the number of images and range(1) the bytes in each, as given by the Args pairs
  // below.
  auto jpegs = Jpegs(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<EncodedImage> parts;
  for (std::size_t i = 0; i < jpegs.size(); ++i) {
    // Parts are 32x32 rectangles laid side by side along x: part i spans x from 32*i to 32*i+32
    // and y from 0 to 32, so part 2 covers 64 to 96.
    parts.push_back({{{static_cast<int>(i) * 32, 0}, {static_cast<int>(i) * 32 + 32, 32}}, jpegs[i]});
  }
  for (auto _ : state) {
    auto frame = rc::protocol::BuildImageFrame(parts, 123456, 0);
    benchmark::DoNotOptimize(frame.data());
  }
  // Only JPEG payload bytes are counted, not framing overhead, which keeps the rate comparable
  // with BM_CopyOnce; Args({64, 2000}) counts 128000 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));
}
// Pairs are {images, bytes per image}: one image of 40000 or 400000 bytes, then many small parts,
// where any per-part cost in framing shows most.
BENCHMARK(BM_ImageFrame)->Args({1, 40000})->Args({1, 400000})->Args({64, 2000})->Args({256, 1500});

// The floor: one copy of the same JPEG bytes into one fresh buffer.
void BM_CopyOnce(benchmark::State& state) {
  auto jpegs = Jpegs(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::string out;
    // Reserving the total up front means each iteration does one allocation plus the copy, with no
    // regrowth. It relies on every buffer having jpegs[0]'s size.
    out.reserve(jpegs.size() * jpegs[0].size());
    for (const auto& j : jpegs) out.append(reinterpret_cast<const char*>(j.data()), j.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_CopyOnce)->Args({1, 40000})->Args({1, 400000})->Args({64, 2000})->Args({256, 1500});

void BM_ParseMouse(benchmark::State& state) {
  const rc::protocol::ProtocolCommonParser parser;
  // A fixed well-formed mouse line, parsed anew each iteration. DoNotOptimize keeps the result
  // live, so the parse is not dropped.
  const std::string line = "M 1534 872 16 0 1 0 2";
  for (auto _ : state) {
    auto r = parser.ParseMouse(line);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseMouse);

// A 40 KB file part goes past every line parser; each must reject it by its first bytes.
void BM_FilePartPastAllParsers(benchmark::State& state) {
  const rc::protocol::ProtocolCommonParser common;
  const rc::protocol::ProtocolParser parser;
  // The header's length field, 40960, agrees with the payload built here, so every parser sees a
  // well-formed file part and must turn it away from its leading bytes.
  const std::string part = rc::protocol::JoinQbFrame("QB 40960 FT FB 7 1 0 40960",
                                                     std::string(40960, 'q'), "QB END FT 7 1");
  for (auto _ : state) {
    // Each result, or its ok flag, goes through DoNotOptimize, so no call in this chain can be
    // removed as unused.
    benchmark::DoNotOptimize(rc::protocol::QbPayload(part));
    benchmark::DoNotOptimize(common.ParseImageAck(part).ok);
    benchmark::DoNotOptimize(common.ParseKeyboard(part).ok);
    benchmark::DoNotOptimize(common.ParseMouse(part).ok);
    benchmark::DoNotOptimize(common.ParseQS(part).ok);
    benchmark::DoNotOptimize(parser.ParseACT(part).ok);
    benchmark::DoNotOptimize(parser.ParseATT(part).ok);
    benchmark::DoNotOptimize(parser.ParsePower(part).ok);
    benchmark::DoNotOptimize(parser.ParseUserConsent(part).ok);
    benchmark::DoNotOptimize(parser.ParseVideoCAll(part).ok);
    benchmark::DoNotOptimize(parser.ParserCmd(part));
  }
}
BENCHMARK(BM_FilePartPastAllParsers);

// A failed dial becomes nullptr, and the callers then mark their run as skipped with an error.
std::shared_ptr<rc::conn::Connection> DialGateway(rc::testing::StandInGateway& gw) {
  rc::conn::DialOptions o;
  o.proxy = rc::conn::ProxyEnvironment{};
  auto c = rc::conn::Dial(gw.Url(), o);
  return c ? *c : nullptr;
}

void BM_WriteBytes(benchmark::State& state) {
  // The gateway and connection are set up outside the timing loop, so only the writes are
  // measured.
  rc::testing::StandInGateway gw;
  auto c = DialGateway(gw);
  if (!c) {
    state.SkipWithError("dial failed");
    return;
  }
  const std::string data(static_cast<std::size_t>(state.range(0)), 'w');
  for (auto _ : state) {
    // After SkipWithError the timing loop stops at its next check, and the run is reported as an
    // error.
    if (!c->WriteBytes(data, nullptr)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Sizes are 100 KiB, 1 MiB and 8 MiB. Real time is measured because a write mostly waits on the
// socket and its peer, not on this thread's CPU.
BENCHMARK(BM_WriteBytes)->Arg(100 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();

// How long a 30-byte line waits while another task sends 5 MB messages back to back.
void BM_SmallWriteDuringLargeWrite(benchmark::State& state) {
  rc::testing::StandInGateway gw;
  auto c = DialGateway(gw);
  if (!c) {
    state.SkipWithError("dial failed");
    return;
  }
  std::atomic<bool> stop{false};
  // `stop` is declared before `big`, so it outlives the thread; the jthread's destructor joins it
  // once the writer sees `stop` and ends its current write.
  std::jthread big([&] {
    const std::string data(5 << 20, 'B');
    while (!stop.load()) c->WriteBytes(data, nullptr);
  });
  const std::string line(30, 's');
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Only the small write is timed, so the figure is how long it waits behind the 5 MB writes on
    // the same connection.
    c->WriteString(line, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // This must come before `big` is destroyed at scope end; otherwise the join would wait on a
  // writer that never stops.
  stop = true;
}
// Manual time takes the values from SetIterationTime; a fixed 50 iterations bounds the run, since
// each one may wait behind a whole 5 MB write.
BENCHMARK(BM_SmallWriteDuringLargeWrite)->UseManualTime()->Iterations(50);

}  // namespace

// Supplies main, which reads the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
