/*
 * Reads the affinity mask from the kernel and the vector extensions from the compiler's builtins.
 * Each extension is checked once and kept in a function-local static; targets other than x86-64
 * report none.
 */
#include "base/cpu.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace gw::base {

unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  // Reached when the mask cannot be read; hardware_concurrency may itself return 0.
  return std::max(1u, std::thread::hardware_concurrency());
}

#if defined(__x86_64__)
namespace {
bool Supports(bool (*check)()) {
  // Fills in what __builtin_cpu_supports reads, in case a check runs before the constructors have.
  __builtin_cpu_init();
  return check();
}
}  // namespace

bool CpuHasAvx2() {
  static const bool has = Supports([] { return __builtin_cpu_supports("avx2") != 0; });
  return has;
}
bool CpuHasAvx512bw() {
  static const bool has = Supports([] {
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  });
  return has;
}
bool CpuHasAvx512vbmi() {
  static const bool has =
      Supports([] { return CpuHasAvx512bw() && __builtin_cpu_supports("avx512vbmi") != 0; });
  return has;
}
#else
bool CpuHasAvx2() { return false; }
bool CpuHasAvx512bw() { return false; }
bool CpuHasAvx512vbmi() { return false; }
#endif

}  // namespace gw::base
