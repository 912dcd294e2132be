#pragma once
// One named block of shared memory, opened (created when missing) and mapped on demand. Errors
// of the shared-memory library leave as boost::interprocess::interprocess_exception.
#include <cstdint>
#include <memory>
#include <string>

namespace boost {
namespace interprocess {
class shared_memory_object;
class mapped_region;
}
}

class cSharedMemoryData {
public:
    // Opens or creates the object: read-write when size > 0, read-only otherwise.
    cSharedMemoryData(const std::string& name, int32_t size);
    ~cSharedMemoryData();
    cSharedMemoryData(const cSharedMemoryData&) = delete;
    cSharedMemoryData& operator=(const cSharedMemoryData&) = delete;

    // The first byte of the mapping, or none when the object is still empty and size is 0. With
    // size > 0 an empty object is given size bytes (starting with a zero byte), and a smaller
    // one grows to size.
    char* mapRegion(int32_t size);
    // Bytes mapped (0 while nothing is).
    size_t mappedSize() const;
    bool isWritable() const { return fWritable; }

private:
    std::shared_ptr<boost::interprocess::shared_memory_object> fObject;
    std::shared_ptr<boost::interprocess::mapped_region> fRegion;
    bool fWritable;
};
