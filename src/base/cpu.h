// What the processor this runs on can do, for the few loops that pick a wider
// instruction set at run time (the rest of the program is built for the
// baseline x86-64 or whatever the target is).
#pragma once

namespace gw::base {

// The cores this process may run on: its CPU affinity, which a taskset or a
// cgroup's cpuset narrows (at least 1).
unsigned UsableCores();

// AVX2 (32-byte vectors).
bool CpuHasAvx2();
// AVX-512 with byte and word operations (64-byte vectors, byte masks).
bool CpuHasAvx512bw();
// AVX-512BW and the byte permutes of VBMI.
bool CpuHasAvx512vbmi();

}  // namespace gw::base
