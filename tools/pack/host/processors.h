// How many processors the packer may use: the one question about the
// machine that the compressor asks, behind one function so that each
// platform answers it with its own call (processors_posix.cpp here).
#pragma once

// The processors this process may run on: its affinity mask where the
// system has one (taskset, a container's cpuset, a job's CPU limit), else
// every online processor; at least 1.
unsigned usable_processor_count();
