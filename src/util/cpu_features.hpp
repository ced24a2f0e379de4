#pragma once
// What the processor offers the few files built for more than the baseline
// instruction set.

namespace util {

// Whether this processor runs code built for AVX2 with BMI and PCLMUL (the
// fast kernel of the on-demand JSON parser); always true off x86-64, where
// those files are built plainly.
bool avx2KernelRuns();

}  // namespace util
