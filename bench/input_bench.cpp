// Remote input as the dispatcher sees it: the time one viewer event holds the caller, and the
// characters per second that arrive correctly in a window of a private X server.

// g++ 12 at -O3 reports a false -Wrestrict inside std::string's own append (its bug 105651).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "remotecontrol/input/input.hpp"
#include "testing/x_oracle.hpp"
#include "testing/x_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Members are built in declaration order, so the server exists before the oracle and the
// constructor read its display and auth file; the destructor calls Cleanup on the Input while the
// server, destroyed last, is still up.
struct Desk {
  rc::testing::XServer server;
  rc::testing::XOracle oracle{server.display(), server.auth_file()};
  std::shared_ptr<rc::input::Input> input;
  Desk() {
    rc::input::Options o;
    o.display = server.display();
    o.xauthority = server.auth_file();
    input = rc::input::New(o);
  }
  ~Desk() { input->Cleanup(); }
};

// A function-local static: the first benchmark to run starts the server, every later one reuses
// the same desk, and it is torn down at program exit.
Desk& TheDesk() {
  static Desk desk;
  return desk;
}

// Per-call latencies as counters: median and 99th percentile in microseconds.
void Report(benchmark::State& state, std::vector<double>& us) {
  // Sorts the caller's vector in place. With 5000 samples the median is us[2500] and the 99th
  // percentile us[min(4999, 4950)] = us[4950]; the min keeps the index in range, and with one
  // sample both read us[0].
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <class F>
void Timed(benchmark::State& state, F&& call) {
  std::vector<double> us;
  for (auto _ : state) {
    // Only the call itself is timed, not the loop bookkeeping or the push_back.
    const auto t0 = Clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us);
}

void BM_Motion(benchmark::State& state) {
  auto& d = TheDesk();
  int i = 0;
  // x runs from 100 to 599 and wraps, so each event moves the pointer; the default MouseCommand is
  // the same one BM_Click uses for the release.
  Timed(state, [&] { d.input->HandleMouseInput({}, 0, 100 + (i++ % 500), 300); });
  // Empties the oracle of what these events produced before the next benchmark runs.
  d.oracle.Clear();
}

void BM_Click(benchmark::State& state) {
  auto& d = TheDesk();
  rc::input::MouseCommand press;
  press.Button = rc::params::Button::Left;
  press.Press = true;
  // One sample is a press followed by a release at the same point, so the counters cover two
  // calls.
  Timed(state, [&] {
    d.input->HandleMouseInput(press, 0, 400, 400);
    d.input->HandleMouseInput({}, 0, 400, 400);
  });
  d.oracle.Clear();
}

void BM_KeyAscii(benchmark::State& state) {
  auto& d = TheDesk();
  int i = 0;
  Timed(state, [&] { d.input->HandleKeyboardInput({'a' + (i++ % 26), true, 0, 1}, false); });
  d.oracle.Clear();
}

// Characters that no common layout has: each binds the spare keycode.
const std::vector<std::int32_t> kUnmapped = {0x4e2d, 0x6587, 0x5b57, 0x1f600, 0x1f389, 0x263a, 0x2603, 0x2691};

void BM_KeyUnmapped(benchmark::State& state) {
  auto& d = TheDesk();
  std::size_t i = 0;
  Timed(state, [&] { d.input->HandleKeyboardInput({kUnmapped[i++ % kUnmapped.size()], true, 0, 1}, false); });
  d.oracle.Clear();
}

// Encodes one code point as UTF-8 in one to four bytes; for example, 0x263a is below 0x10000 and
// gives the three bytes e2 98 ba. Nothing here rejects surrogates or values above 0x10ffff.
std::string Utf8(std::int32_t cp) {
  char b[4];
  int n = 0;
  if (cp < 0x80) {
    b[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    b[n++] = static_cast<char>(0xc0 | (cp >> 6));
    b[n++] = static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    b[n++] = static_cast<char>(0xe0 | (cp >> 12));
    b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    b[n++] = static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    b[n++] = static_cast<char>(0xf0 | (cp >> 18));
    b[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    b[n++] = static_cast<char>(0x80 | (cp & 0x3f));
  }
  return std::string(b, static_cast<std::size_t>(n));
}

// Types `count` characters, one every `gap` (0: as fast as the injector takes them), and reports
// the characters per second that arrived and how many arrived wrong or not at all.
void Sustained(benchmark::State& state, const std::vector<std::int32_t>& alphabet, std::chrono::microseconds gap) {
  auto& d = TheDesk();
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  double wrong = 0, seconds = 0;
  for (auto _ : state) {
    d.oracle.Clear();
    std::string want;
    std::vector<std::int32_t> cps;
    for (std::size_t i = 0; i < count; ++i) {
      // Steps through the alphabet by 7; since 7 shares no factor with 44 (Ascii) or 8
      // (kUnmapped), every character appears before any repeats.
      cps.push_back(alphabet[(i * 7) % alphabet.size()]);
      const std::string u = Utf8(cps.back());
      want.append(u.data(), u.size());
    }
    // The clock starts after the expected text is built, so it covers injection and arrival only.
    const auto t0 = Clock::now();
    auto next = t0;
    for (std::int32_t cp : cps) {
      // Sleeping until an absolute time keeps the schedule: a slow call shortens the next wait
      // instead of pushing every later character back.
      if (gap.count() > 0) {
        std::this_thread::sleep_until(next);
        next += gap;
      }
      d.input->HandleKeyboardInput({cp, true, 0, 1}, false);
    }
    // The run's time includes this wait, so the rate counts characters that reached the window,
    // not just calls that returned.
    d.oracle.WaitText(want, 30s);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string got = d.oracle.Text();
    std::size_t diff = 0;
    // Compares byte by byte; bytes missing from got count as differences, extra bytes beyond want
    // do not.
    for (std::size_t i = 0; i < want.size(); ++i) diff += i >= got.size() || got[i] != want[i];
    wrong += diff > 0 ? 1 : 0;
  }
  // For example, 500 characters over 3 iterations taking 2 s in all give 750 characters per
  // second.
  state.counters["chars_per_s"] = static_cast<double>(count * state.iterations()) / seconds;
  state.counters["runs_with_errors"] = wrong;
}

std::vector<std::int32_t> Ascii() {
  std::vector<std::int32_t> v;
  for (std::int32_t c = 'a'; c <= 'z'; ++c) v.push_back(c);
  for (std::int32_t c = '0'; c <= '9'; ++c) v.push_back(c);
  for (std::int32_t c : {'A', 'Q', 'Z', '!', '?', ',', '.', ' '}) v.push_back(c);
  return v;
}

void BM_TypeAsciiBurst(benchmark::State& state) { Sustained(state, Ascii(), 0us); }
void BM_TypeUnmappedBurst(benchmark::State& state) { Sustained(state, kUnmapped, 0us); }
void BM_TypeUnmappedAt50PerSecond(benchmark::State& state) { Sustained(state, kUnmapped, 20000us); }

BENCHMARK(BM_Motion)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Click)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyAscii)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyUnmapped)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypeAsciiBurst)->Arg(500)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeUnmappedBurst)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeUnmappedAt50PerSecond)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
