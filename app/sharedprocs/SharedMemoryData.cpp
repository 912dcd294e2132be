/*
 * Opens a named shared-memory object in the constructor and maps it on the first successful
 * mapRegion call, which also sizes an empty or short object. The mapping is then reused until
 * destruction, and the constructor's size fixes its access mode.
 */
#include "SharedMemoryData.h"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "LogUtils.h"

namespace bip = boost::interprocess;

cSharedMemoryData::cSharedMemoryData(const std::string& name, int32_t size) : fWritable(size > 0) {
    cTraceScope scope(true);
    scope.enter("cSharedMemoryData::cSharedMemoryData");
    VEMORA_TRACE("new %s, %d", name.c_str(), static_cast<int>(size));
    fObject = std::make_shared<bip::shared_memory_object>(
        bip::open_or_create, name.c_str(), fWritable ? bip::read_write : bip::read_only);
}

cSharedMemoryData::~cSharedMemoryData() {
    // Unmap before the object closes.
    fRegion.reset();
    fObject.reset();
}

char* cSharedMemoryData::mapRegion(int32_t size) {
    // An existing mapping is returned as it is, whatever size is asked for now.
    if (fRegion)
        return static_cast<char*>(fRegion->get_address());
    bip::offset_t current = 0;
    if (!fObject->get_size(current))
        current = 0;
    if (current <= 0 && size <= 0)
        return nullptr;
    // A block that someone made smaller than ours is grown, so that no access runs past its end.
    if (size > 0 && current < size)
        fObject->truncate(size);
    fRegion = std::make_shared<bip::mapped_region>(*fObject, fWritable ? bip::read_write : bip::read_only);
    char* address = static_cast<char*>(fRegion->get_address());
    // The object was empty until this call, so the zero byte makes it read as an empty string.
    if (current == 0 && size > 0)
        address[0] = 0;
    return address;
}

size_t cSharedMemoryData::mappedSize() const { return fRegion ? fRegion->get_size() : 0; }
