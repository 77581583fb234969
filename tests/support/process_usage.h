// What a running process uses, read from /proc.
#pragma once

#include <vector>

#include <chrono>

namespace kx::test {

// Resident set size in kB, from /proc/<pid>/statm; -1 when it is gone.
long ResidentKilobytes(int pid);
// The highest resident set size so far (VmHWM), in kB; -1 when it is gone.
long PeakResidentKilobytes(int pid);
// CPU time the threads of a process that still run have used so far;
// -1 ns when it is gone.
std::chrono::nanoseconds CpuTime(int pid);

// The cores this process may run on, lowest first (empty if the kernel won't say).
std::vector<int> AllowedCores();

}  // namespace kx::test
