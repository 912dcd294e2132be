#pragma once
// A cloud domain of the window: a folder of the user domain mirrored with the cloud service.
#include <cstdint>
#include <map>
#include <string>

struct cCloudDomain {
    int32_t lastUpdateTick = -99999999;  // the idle count at the last answered update
    std::map<std::string, int32_t> fileStamps;  // file name -> the service's stamp
};
