// What the processor offers beyond the baseline, asked once: the vector paths choose by it.
#pragma once

struct cpufeatures {
  bool avx2 = false;       // 256-bit integer vectors and gathers
  bool avx512bw = false;   // 512-bit vectors of bytes
  bool avx512vbmi = false; // byte permutations across a 512-bit vector
  bool clmul = false;      // carry-less multiplication of 64 bits, with SSE4.1
  bool wideclmul = false;  // the same over four lanes of a 512-bit vector
};

// The features of the processor the run is on; all false away from x86.
const cpufeatures &cpu();
