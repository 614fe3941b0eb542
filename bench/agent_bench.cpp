// The agent's cost per received message: the reader's frame joining and the dispatcher's chain.

#include <benchmark/benchmark.h>

#include <string>

#include "remotecontrol/frame_joiner.hpp"
#include "remotecontrol/remotecontrolagent.hpp"

namespace {

using rc::agent::FrameJoiner;
using rc::agent::Message;
using rc::agent::MessageType;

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

}  // namespace

BENCHMARK_MAIN();
