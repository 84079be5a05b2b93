// A 1080 frame written by DMA into the simulated card, next to a plain copy
// of the same bytes (the reference) and the frame period of 1080p60.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/sim/inspect.hpp"
#include "morvane/wrapper/ntv2_adapter.h"

namespace {

// Times three loops: a memcpy of one frame, a DMA write of the same byte count to a card, and a
// switch of the output frame. The two card loops each build their own Card before timing starts,
// so opening and removing it stays out of the figures.
constexpr size_t kFrameBytes = 8294400;

// The name goes into MORVANE_SIMCARD before device 0 is opened, replacing any earlier value, so
// each Card brings its own name. On the way out the card is deleted first, then what was made
// under its name.
struct Card {
  Card() {
    name = morvane::sim::unique_shm_name("simbench");
    setenv("MORVANE_SIMCARD", morvane::sim::simcard_env(name).c_str(), 1);
    card = CNTV2DeviceScanner_GetDeviceAtIndex(0);
  }
  ~Card() {
    delete_CNTV2Card(card);
    morvane::sim::remove_card(name);
  }
  std::string name;
  CNTV2Card* card = nullptr;
};

void BM_PlainCopy(benchmark::State& state) {
  // Both vectors are filled here, so their pages are already touched when timing starts.
  std::vector<uint8_t> src(kFrameBytes, 7), dst(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kFrameBytes);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void BM_DmaWriteFrame(benchmark::State& state) {
  Card c;
  std::vector<uint32_t> src(kFrameBytes / 4, 0x01020304);
  uint32_t frame = 0;
  for (auto _ : state) {
    if (!CNTV2Card_DMAWriteFrame(c.card, frame, src.data(), kFrameBytes)) state.SkipWithError("DMA failed");
    // Alternates between frames 0 and 1, so successive writes don't hit the same frame.
    frame ^= 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void BM_SetOutputFrame(benchmark::State& state) {
  Card c;
  uint32_t frame = 0;
  for (auto _ : state) {
    CNTV2Card_SetOutputFrame(c.card, 0, frame);
    frame ^= 1;
  }
}

}  // namespace

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DmaWriteFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetOutputFrame)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("reference: one frame period of 1080p60 is %.1f us\n", 1e6 / 60.0);
  benchmark::Shutdown();
  return 0;
}
