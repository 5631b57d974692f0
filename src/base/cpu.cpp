#include "base/cpu.h"

namespace gw::base {

#if defined(__x86_64__)
namespace {
bool Supports(bool (*check)()) {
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
