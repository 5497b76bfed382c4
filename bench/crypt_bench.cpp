// Speed of the B cipher against a plain memcpy of the same 64 MiB buffer in the same run.
// The scrambled save and load of every profile, template and stored document go through it,
// so it should stay within a small factor of copying the bytes. Each cipher benchmark reports
// its bytes per second and, as "x_memcpy", its time per run divided by memcpy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "formats/ExtCrypt.h"

namespace {

constexpr std::size_t kSize = 64u << 20;

// Time of one memcpy of kSize bytes, measured by BM_Memcpy (registered and run first).
double g_memcpySeconds = 0.0;

std::vector<char> PlainBuffer() {
  std::vector<char> buf(kSize);
  for (std::size_t i = 0; i < kSize; ++i) buf[i] = static_cast<char>(' ' + (i * 7919u) % 95u);
  return buf;
}

template <typename Body>
void TimeLoop(benchmark::State& state, Body body, double* seconds) {
  std::size_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body();
    ++runs;
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(runs * kSize));
  const double perRun = runs ? total / static_cast<double>(runs) : 0.0;
  if (seconds != nullptr) *seconds = perRun;
  if (g_memcpySeconds > 0.0) state.counters["x_memcpy"] = perRun / g_memcpySeconds;
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<char> src = PlainBuffer();
  std::vector<char> dst(kSize, 1);
  TimeLoop(state, [&] {
    std::memcpy(dst.data(), src.data(), kSize);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }, &g_memcpySeconds);
}

void BM_BEncryptData(benchmark::State& state) {
  const std::vector<char> plain = PlainBuffer();
  std::vector<char> out;
  std::size_t outSize = 0;
  tak::OSError err;
  TimeLoop(state, [&] {
    if (!tak::BEncryptData("profile.xml", plain.data(), kSize, out, outSize, err)) state.SkipWithError("BEncryptData");
    benchmark::DoNotOptimize(out.data());
  }, nullptr);
}

void BM_BDecryptData(benchmark::State& state) {
  std::vector<char> scrambled;
  std::size_t n = 0;
  tak::OSError err;
  {
    const std::vector<char> plain = PlainBuffer();
    tak::BEncryptData("profile.xml", plain.data(), kSize, scrambled, n, err);
  }
  std::vector<char> out;
  TimeLoop(state, [&] {
    if (!tak::BDecryptData("profile.xml", scrambled.data(), kSize, out, n, err)) state.SkipWithError("BDecryptData");
    benchmark::DoNotOptimize(out.data());
  }, nullptr);
}

// The loader's path: the buffer is scrambled and unscrambled where it lies, no copy.
// Figures are per pass.
void BM_BCryptInPlace(benchmark::State& state) {
  std::vector<char> buf = PlainBuffer();
  tak::OSError err;
  TimeLoop(state, [&] {
    // Scramble and unscramble alternately so that every run does the full work.
    tak::BEncryptInPlace("profile.xml", buf.data(), kSize, err);
    tak::BDecryptInPlace("profile.xml", buf.data(), kSize, err);
    benchmark::DoNotOptimize(buf.data());
  }, nullptr);
  // Two passes per run: report per pass.
  state.SetBytesProcessed(state.bytes_processed() * 2);
  if (g_memcpySeconds > 0.0) state.counters["x_memcpy"] = state.counters["x_memcpy"] / 2.0;
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BEncryptData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BDecryptData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BCryptInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
