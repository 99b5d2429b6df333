// The processor's features, read once by the compiler's own probe.
#include "cpu.h"

namespace {

cpufeatures probe() {
  cpufeatures f;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
  f.clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  // A processor can have vpclmulqdq for 256-bit vectors alone, so avx512f must be present too
  // before the 512-bit form counts.
  f.wideclmul = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
#endif
  return f;
}

} // namespace

const cpufeatures &cpu() {
  // The first call runs the probe, even if threads race to it; later calls return the same object.
  static const cpufeatures f = probe();
  return f;
}
