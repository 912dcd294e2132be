#pragma once
// The process's resident memory from /proc/self/status, for the decoders' memory checks:
// read VmRSS, reset the peak, decode, then read VmHWM.
#include <cstdint>
#include <cstring>
#include <fstream>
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
inline bool resetPeakMemory()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good() && statusKilobytes("VmHWM:") >= 0;
}

}  // namespace imagetest
