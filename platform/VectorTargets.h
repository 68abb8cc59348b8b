#pragma once

// Include first in every file of vector kernels: the targets each kernel is
// compiled for, matching VectorTarget: baseline x86-64 on the vector
// library's one-lane scalar target (its portable 128-bit emulation is
// disabled with this compiler, which miscompiles it), AVX2 with FMA, and
// AVX-512.
#ifndef HWY_TARGETS
#define HWY_TARGETS (HWY_SCALAR | HWY_AVX2 | HWY_AVX3)
#endif

// The library's own dispatch tables would need its shared runtime at load;
// the kernels dispatch through pickForTarget instead, so the plug-in carries
// only the header-only vector operations.
#define QUILLANE_FOR_EACH_VECTOR_TARGET(function) \
    &N_SCALAR::function, &N_AVX2::function, &N_AVX3::function
