// Speed of the text containers and field functions on the sizes the system meets: a 10 MB
// data file cut into fields and joined again, string lists of a million entries, sorted
// insertion of 100,000 random names, and the counted field list of a command message.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/TBlockArray.h"
#include "base/TStringList.h"
#include "base/TStrings.h"
#include "base/TText.h"

namespace tak {
namespace {

// About `bytes` of rows of 8 fields of 5..20 characters, fields joined by 0x02, rows by "\n".
std::string MakeText(std::size_t bytes, char fieldDelim) {
  // The fixed seed makes every call produce the same sequence, so the 1 MB text of
  // BM_SeparateAllFields is the opening part of the 10 MB one.
  std::mt19937 rng(42);
  std::string text;
  text.reserve(bytes + 64);
  int field = 0;
  while (text.size() < bytes) {
    // rng() % 16 is 0..15, so each field has 5 to 20 letters.
    const int len = 5 + static_cast<int>(rng() % 16);
    for (int i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + rng() % 26));
    // The eighth, sixteenth and every later multiple of eight fields end with '\n' instead of
    // fieldDelim. The last field can overshoot `bytes` by at most 21 characters, which the reserve
    // of bytes + 64 covers without a reallocation.
    text.push_back(++field % 8 == 0 ? '\n' : fieldDelim);
  }
  return text;
}

const std::string& TenMegabytes() {
  // The text is built once, on first call, and shared by the benchmarks below, so its generation
  // is never inside a timed loop.
  static const std::string text = MakeText(10u << 20, '\x02');
  return text;
}

void SetBytes(benchmark::State& state, std::size_t bytesPerIteration) {
  // Bytes per iteration times the iterations run. For example, 3 iterations of a 10,485,760-byte
  // text report 31,457,280 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytesPerIteration));
}

// Arg: megabytes of text; 1 and 10 side by side show that the split is linear.
void BM_SeparateAllFields(benchmark::State& state) {
  // The argument counts MiB. For example, 10 gives 10 << 20 = 10,485,760 bytes.
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  // For 10 the shared text is copied instead of generated again; 1 is generated here with the same
  // seed.
  const std::string text = state.range(0) == 10 ? TenMegabytes() : MakeText(bytes, '\x02');
  TStrings list;
  // The same list is filled again on each iteration, so later runs may reuse what the first one
  // grew.
  for (auto _ : state) {
    SeparateAllFields('\x02', std::string_view(text), list, false);
    benchmark::DoNotOptimize(list.Count());
  }
  // The count left by the last iteration, for the text as a whole.
  state.counters["fields"] = list.Count();
  SetBytes(state, text.size());
}
BENCHMARK(BM_SeparateAllFields)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_SeparateAllFieldsTText_10MB(benchmark::State& state) {
  const std::string& text = TenMegabytes();
  TText lines;
  TText__Create(lines);
  for (auto _ : state) {
    // The second and later runs reuse the line buffers of the first.
    SeparateAllFieldsTText('\x02', std::string_view(text), lines, false);
    benchmark::DoNotOptimize(lines->Count);
  }
  state.counters["fields"] = lines->Count;
  SetBytes(state, text.size());
}
BENCHMARK(BM_SeparateAllFieldsTText_10MB)->Unit(benchmark::kMillisecond);

void BM_SeparateAllFieldsTBlockArray_10MB(benchmark::State& state) {
  const std::string& text = TenMegabytes();
  TBlockArray blocks;
  TBlockArray__Create(blocks);
  for (auto _ : state) {
    // Splitting on '\n' cuts the text into rows of eight fields, not into single fields.
    SeparateAllFieldsTBlockArray('\n', std::string_view(text), blocks, false);
    benchmark::DoNotOptimize(blocks->Count);
  }
  state.counters["blocks"] = blocks->Count;
  SetBytes(state, text.size());
}
BENCHMARK(BM_SeparateAllFieldsTBlockArray_10MB)->Unit(benchmark::kMillisecond);

void BM_SeparateAllFieldsByWhiteSpace_10MB(benchmark::State& state) {
  // Built once with ' ' between fields; it is separate from the shared text, which uses 0x02.
  static const std::string text = MakeText(10u << 20, ' ');
  TStrings list;
  for (auto _ : state) {
    SeparateAllFieldsByWhiteSpace(text, list);
    benchmark::DoNotOptimize(list.Count());
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_SeparateAllFieldsByWhiteSpace_10MB)->Unit(benchmark::kMillisecond);

void BM_SeparateAllFieldsByDelims_10MB(benchmark::State& state) {
  static const std::string text = MakeText(10u << 20, '\t');
  TStrings delims;
  // The text holds only lowercase letters, tabs and newlines, so "::" and "NEVER-THERE" never
  // occur in it literally.
  for (const char* d : {"SPACETAB", "::", "\n", "NEVER-THERE"}) TStrings__Add(delims, d);
  TStrings list;
  for (auto _ : state) {
    SeparateAllFieldsByDelims(delims, text, list);
    benchmark::DoNotOptimize(list.Count());
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_SeparateAllFieldsByDelims_10MB)->Unit(benchmark::kMillisecond);

void BM_CombineAllFields_10MB(benchmark::State& state) {
  TStrings list;
  // The split runs once before timing, so only the join is measured.
  SeparateAllFields('\x02', std::string_view(TenMegabytes()), list, false);
  std::string out;
  for (auto _ : state) {
    // Arg(0) and Arg(1) run the join with the second argument false and true.
    CombineAllFields('\x02', state.range(0) != 0, list, out);
    benchmark::DoNotOptimize(out.data());
  }
  // out.size() is the length of the last join, which is the same on every run.
  SetBytes(state, out.size());
}
BENCHMARK(BM_CombineAllFields_10MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ConvertTTextIntoText_10MB(benchmark::State& state) {
  TText lines;
  TText__Create(lines);
  // Split on '\n', so each entry of `lines` is one row.
  SeparateAllFieldsTText('\n', std::string_view(TenMegabytes()), lines, false);
  std::string out;
  OSError err;
  for (auto _ : state) {
    ConvertTTextIntoText(lines, out, err);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, out.size());
}
BENCHMARK(BM_ConvertTTextIntoText_10MB)->Unit(benchmark::kMillisecond);

void BM_TStringsGrowth_1M(benchmark::State& state) {
  std::vector<std::string> words;
  words.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) words.push_back("entry-" + std::to_string(i));
  for (auto _ : state) {
    // The list is built inside the loop, so each run grows it from empty, and its destruction is
    // timed too.
    TStrings list;
    for (const std::string& w : words) TStrings__Add(list, std::string_view(w));
    benchmark::DoNotOptimize(list.Count());
  }
  // Each run adds 1,000,000 entries.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_TStringsGrowth_1M)->Unit(benchmark::kMillisecond);

void BM_TTextGrowth_1M(benchmark::State& state) {
  std::vector<std::string> words;
  words.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) words.push_back("entry-" + std::to_string(i));
  for (auto _ : state) {
    TText text;
    TText__Create(text);
    for (const std::string& w : words) TText__Add(text, std::string_view(w));
    benchmark::DoNotOptimize(text->Count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_TTextGrowth_1M)->Unit(benchmark::kMillisecond);

std::vector<std::string> RandomNames(int n) {
  std::mt19937 rng(1234);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string s;
    // Names are 8 to 24 letters. The fixed seed gives the same 100,000 names to all three
    // TStringList and sorted TText benchmarks.
    const int len = 8 + static_cast<int>(rng() % 17);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + rng() % 26));
    names.push_back(std::move(s));
  }
  return names;
}

void BM_TStringListAdd_100k(benchmark::State& state) {
  const std::vector<std::string> names = RandomNames(100000);
  for (auto _ : state) {
    TStringList list;
    for (const std::string& n : names) TStringList__Add(list, std::string_view(n));
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_TStringListAdd_100k)->Unit(benchmark::kMillisecond);

void BM_SortedTTextAdd_100k(benchmark::State& state) {
  const std::vector<std::string> names = RandomNames(100000);
  for (auto _ : state) {
    TText text;
    TText__Create(text);
    // With sorting on, each add puts the name at its place in order instead of at the end.
    TText__SetSorted(text, 1);
    for (const std::string& n : names) TText__Add(text, std::string_view(n));
    benchmark::DoNotOptimize(text->Count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_SortedTTextAdd_100k)->Unit(benchmark::kMillisecond);

void BM_TStringListFind_100k(benchmark::State& state) {
  const std::vector<std::string> names = RandomNames(100000);
  TStringList list;
  // Added unsorted and sorted once before timing, so the loop measures only lookups.
  for (const std::string& n : names) TStringList__AddDoNotSort(list, std::string_view(n));
  TStringList__Sort(list);
  std::size_t i = 0;
  for (auto _ : state) {
    int32_t index = 0;
    benchmark::DoNotOptimize(TStringList__Find(list, names[i].c_str(), index));
    // 7919 shares no factor with 100,000 (2^5 · 5^5), so the stride visits every index before any
    // repeats: 0, 7919, 15838 and so on, wrapping modulo 100,000.
    i = (i + 7919) % names.size();
  }
}
BENCHMARK(BM_TStringListFind_100k);

void BM_NullTermFields_RoundTrip(benchmark::State& state) {
  TStrings fields;
  // Six short fields, the size of a command message's field list.
  for (const char* f : {"3600", "17", "informix_group", "q_tables", "prod_profile", "-v"}) TStrings__Add(fields, f);
  std::string buffer;
  TStrings back;
  for (auto _ : state) {
    CombineNullTermFields(fields, buffer);
    // The split reads back exactly the bytes just written; `buffer` and `back` are reused on every
    // iteration.
    SeparateNullTermFields(buffer.data(), buffer.size(), back);
    benchmark::DoNotOptimize(back.Count());
  }
}
BENCHMARK(BM_NullTermFields_RoundTrip);

}  // namespace
}  // namespace tak

BENCHMARK_MAIN();
