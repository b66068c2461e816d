// Date-time conversions and formatting, side by side with C++20 <chrono> and strftime on the same
// inputs. Goals: each conversion within 1.5x of chrono; Format within 2x of strftime plus snprintf,
// with no heap allocation (the allocs_per_op counter).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <vector>

#include "BaseCls/HiResDateTime.h"

namespace {

// Times PartsToTicks, TicksToParts and Format over one shared table of 4096 random date-times,
// each beside a counterpart that does the work with <chrono> or the C library. Inputs() builds the
// table on its first call, before the timed loop, and fills the ticks with PartsToTicks itself, so
// the reverse conversion and the formatting start from that function's results. The replaced
// operator new at the end bumps g_allocations, and BM_Format takes the difference across its loop.
std::atomic<int64_t> g_allocations{0};

struct Instant {
  HiResDateTimeParts parts;
  int64_t ticks;
};

const std::vector<Instant>& Inputs() {
  static const std::vector<Instant> inputs = [] {
    std::vector<Instant> v;
    std::mt19937 rng(7);
    // Days stop at 28 so that any drawn year, month and day form a valid date, February included.
    std::uniform_int_distribution<int> year(1601, 9999), month(1, 12), day(1, 28), hour(0, 23), minute(0, 59),
        ms(0, 999);
    // The table size is a power of two: the benchmarks wrap their index with & 4095, so both
    // numbers must change together.
    for (int i = 0; i < 4096; ++i) {
      Instant in{};
      in.parts.nYear = year(rng);
      in.parts.nMonth = month(rng);
      in.parts.nDay = day(rng);
      in.parts.nHour = hour(rng);
      in.parts.nMinute = minute(rng);
      in.parts.nSecond = minute(rng);
      in.parts.nMillisecond = ms(rng);
      PartsToTicks(in.parts, &in.ticks);
      v.push_back(in);
    }
    return v;
  }();
  return inputs;
}

// 1601-01-01 to 1970-01-01: 369 years * 365 = 134685, plus 89 leap days.
constexpr int64_t kDays1601To1970 = 134774;

void BM_PartsToTicks(benchmark::State& state) {
  const auto& in = Inputs();
  size_t i = 0;
  for (auto _ : state) {
    int64_t t = 0;
    PartsToTicks(in[i++ & 4095].parts, &t);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_PartsToTicks);

void BM_ChronoPartsToTicks(benchmark::State& state) {
  using namespace std::chrono;
  const auto& in = Inputs();
  size_t i = 0;
  for (auto _ : state) {
    const HiResDateTimeParts& p = in[i++ & 4095].parts;
    const sys_days d{year{p.nYear} / month{static_cast<unsigned>(p.nMonth)} / day{static_cast<unsigned>(p.nDay)}};
    // The 64-bit constant widens the day count before the multiplications. 1970-01-01 00:00 gives
    // 134774 * 86400 * 10000000 = 116444736000000000 ticks of 100 ns.
    const int64_t t = ((d.time_since_epoch().count() + kDays1601To1970) * 86400 + p.nHour * 3600 + p.nMinute * 60 +
                       p.nSecond) * 10000000LL + p.nMillisecond * 10000LL;
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ChronoPartsToTicks);

void BM_TicksToParts(benchmark::State& state) {
  const auto& in = Inputs();
  size_t i = 0;
  for (auto _ : state) {
    HiResDateTimeParts p;
    TicksToParts(in[i++ & 4095].ticks, &p);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_TicksToParts);

void BM_ChronoTicksToParts(benchmark::State& state) {
  using namespace std::chrono;
  using Ticks = duration<int64_t, std::ratio<1, 10000000>>;
  const auto& in = Inputs();
  size_t i = 0;
  for (auto _ : state) {
    const Ticks t{in[i++ & 4095].ticks - kDays1601To1970 * 864000000000LL};
    const sys_time<Ticks> tp{t};
    // floor, not a truncating cast, because dates before 1970 are negative here: tick -1 must fall
    // on day -1 (1969-12-31), leaving a time of day of 863999999999 ticks rather than a negative
    // one.
    const sys_days d = floor<days>(tp);
    const year_month_day ymd{d};
    const hh_mm_ss<Ticks> hms{tp - d};
    const weekday wd{d};
    benchmark::DoNotOptimize(ymd);
    benchmark::DoNotOptimize(hms);
    benchmark::DoNotOptimize(wd);
  }
}
BENCHMARK(BM_ChronoTicksToParts);

void BM_Format(benchmark::State& state) {
  const auto& in = Inputs();
  std::vector<CHiResDateTime> values;
  for (const auto& v : in) {
    CHiResDateTime dt;
    dt.SetTicks(v.ticks);
    values.push_back(dt);
  }
  char buf[64];
  size_t i = 0;
  // Read after the values vector is filled, so its growth is not counted.
  const int64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(values[i++ & 4095].Format(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.%s"));
  // The right side is evaluated before the map entry on the left is created, so that entry's own
  // allocation stays out of the count.
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Format);

void BM_StrftimeSnprintf(benchmark::State& state) {
  const auto& in = Inputs();
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    const HiResDateTimeParts& p = in[i++ & 4095].parts;
    std::tm t{};
    t.tm_year = p.nYear - 1900;
    t.tm_mon = p.nMonth - 1;
    t.tm_mday = p.nDay;
    t.tm_hour = p.nHour;
    t.tm_min = p.nMinute;
    t.tm_sec = p.nSecond;
    // strftime returns the length without the terminator, here 20, so the milliseconds overwrite
    // the terminator and continue the string.
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.", &t);
    std::snprintf(buf + n, sizeof buf - n, "%03d", p.nMillisecond);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_StrftimeSnprintf);

}  // namespace

// Counting allocations: malloc and free behind every form of new and delete (gcc cannot see that
// the replaced pair matches when both are inlined into this file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
// Counts the request before malloc, so a failed one counts too. Zero bytes become one, since
// malloc(0) may return null and the callers would take that for exhausted memory.
void* Allocate(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
}  // namespace
void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
