// A seam for the tests and the fuzz target: which block kernel checks long
// strings that are only passed over (see kernels.hpp). Every kernel gives the
// same results, so the choice changes speed only; forcing each in turn lets
// every machine check every kernel, not only the best one it has.
//
// Not for the daemon's own code. Thread safety: ForceKernel may be called at
// any time; a string already being checked finishes with the kernel it
// started with.
#pragma once

#include <span>

namespace corvane::json::testing {

enum class Kernel {
  kAuto,  // the best the machine has (the daemon's choice)
  kNone,  // no block kernel: long strings go through the scanner's run loop
  kSse2,  // 16-byte vectors
  kAvx2,  // 32-byte vectors
};

// The kernels this build and this machine can run, kAuto aside (it is one
// of them).
std::span<const Kernel> AvailableKernels();

// Uses `kernel` from now on; false (and no change) when it is not available.
bool ForceKernel(Kernel kernel);

// "auto", "none", "sse2", "avx2": for test names.
const char* KernelName(Kernel kernel);

}  // namespace corvane::json::testing
