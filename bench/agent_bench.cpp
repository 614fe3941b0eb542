// The agent's cost per received message: the reader's frame joining and the dispatcher's chain.

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "remotecontrol/frame_joiner.hpp"
#include "remotecontrol/remotecontrolagent.hpp"

namespace {

using rc::agent::FrameJoiner;
using rc::conn::Message;
using rc::conn::MessageType;

// A viewer's mouse line through the reader and the dispatcher of an approved session (no input
// object yet, so the cost is the joining, the chain of tests and the parse).
void BM_MouseLine(benchmark::State& state) {
  rc::agent::StartupState start;
  rc::agent::RemoteControlAgent agent(start);
  FrameJoiner joiner;
  const std::string line = "M 1024 700 16 0 1 0 1";
  for (auto _ : state) {
    for (auto& m : joiner.OnText(line)) agent.handleString(m, true);
  }
}
BENCHMARK(BM_MouseLine);

// A framed payload split by the gateway into header, payload and trailer, joined by the reader.
void BM_JoinFrame(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string header = "QB " + std::to_string(payload.size()) + " FILE DATA 7";
  FrameJoiner joiner;
  std::size_t bytes = 0;
  for (auto _ : state) {
    joiner.OnText(header);
    joiner.OnBinary(payload);
    auto out = joiner.OnText("QB END FT7 1");
    bytes += out.front().message.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JoinFrame)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

// What the clipboard's look at every received message costs: a line that is no clipboard frame
// (arg 0), and a viewer's frame of the given size taken for the desktop (headless, so the UI
// write costs nothing).
void BM_ClipboardOffer(benchmark::State& state) {
  rc::clipboard::xClip clip(nullptr, [] { return true; });
  clip.HandleClipboardSettings("", "", 0, nullptr, {});
  const rc::commonutils::Commonutilities common;
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string message = "M 1024 700 16 0 1 0 1";
  if (size > 0) {
    message = "QB " + std::to_string(size) + " CL TXT 11111 1 1 0 " + std::to_string(size) + " 1\n" +
              std::string(size, 'c') + "\nQB END 11111 1";
  }
  std::size_t round = 0;
  for (auto _ : state) {
    // A different last byte each round, so that no round is an echo of the one before.
    if (size > 0) message[message.find('\n') + size] = static_cast<char>('a' + (++round % 26));
    benchmark::DoNotOptimize(clip.HandleMessage(message, rc::conn::MessageType::Text, "", common, nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ClipboardOffer)->Arg(0)->Arg(4 << 10)->Arg(1 << 20);

// What each kind of message costs the connection loop's task, from the reader's hand-over to the
// dispatcher's return. Anything slow (external commands, page openers, the approval wait) runs on
// a side task, so every kind returns in micro- to milliseconds and input lines never queue behind
// it. No gateway is connected, so writes cost nothing here.
const char* const kKinds[] = {
    "QS {\"c_id\":\"v1\",\"c_name\":\"Tech\",\"c_role\":\"VIEWER\",\"state\":\"UP\"}",
    "QS {\"c_id\":\"v1\",\"c_name\":\"Tech\",\"c_role\":\"VIEWER\",\"state\":\"DOWN\"}",
    "IMAGETIME 1 42",
    "REFRESH",
    "FWD IMG_QUALITY v1 75_PERCENT",
    "LIVE_MONITOR 1 1",
    "FWD GRID_VIEW",
    "SHARE_MONITOR 1",
    "ACT ROLE_CHANGE REQUEST r1",
    "PINGGW 1",
    "K 65 0 0 1",
};

void BM_HandlerCost(benchmark::State& state) {
  rc::agent::StartupState start;
  rc::agent::RemoteControlAgent agent(start);
  agent.SetMonitors({rc::screen::Monitor{rc::image::Rect(0, 0, 1920, 1080)}}, 0);
  FrameJoiner joiner;
  const std::string line = kKinds[state.range(0)];
  state.SetLabel(line.substr(0, 40));
  for (auto _ : state) {
    for (auto& m : joiner.OnText(line)) agent.handleString(m, true);
    // Viewers arrive seconds apart: the side tasks of one arrival end before the next.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandlerCost)->DenseRange(0, std::size(kKinds) - 1)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
