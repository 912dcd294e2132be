#pragma once
// The process's resident memory from /proc/self/status, for the decoders' memory checks:
// reset the peak, read VmRSS, decode, then read VmHWM.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>

namespace imagetest {

// A kB field of /proc/self/status (VmRSS, VmHWM), or -1.
inline int64_t statusKilobytes(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stoll(line.substr(std::strlen(field)));
    return -1;
}

// Starts the process's peak resident memory afresh; false where the kernel does not let it.
// Free heap memory goes back to the system first: still resident, it would hide what a
// decode allocates into it.
inline bool resetPeakMemory()
{
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good() && statusKilobytes("VmHWM:") >= 0;
}

}  // namespace imagetest
