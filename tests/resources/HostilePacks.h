#pragma once
// Content packs made by hand, byte by byte, with member ranges no writer would give: members
// that cover their own pack, run past its end or share their bytes with their siblings.
#include <cstdint>
#include <string>
#include <vector>

namespace hostilepacks {

using Bytes = std::vector<uint8_t>;

struct sRawEntry {
    int64_t offset;
    int64_t size;
    bool folder;
    std::string name;
};

inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put64(Bytes& b, int64_t v) {
    put32(b, static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu));
    put32(b, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}

// The size of a pack holding memberBytes of member data and these entries.
inline int64_t rawPackSize(size_t memberBytes, const std::vector<sRawEntry>& entries) {
    size_t toc = 1;
    for (const sRawEntry& e : entries)
        toc += 56 + (e.name.size() + 3) / 4 * 4;
    return static_cast<int64_t>(4 + memberBytes + toc + 4);
}

// The magic, the member data, an unfiltered table of the entries as given, its length.
inline Bytes rawPack(const Bytes& memberData, const std::vector<sRawEntry>& entries) {
    Bytes b;
    put32(b, 0x192CE3F7u);
    b.insert(b.end(), memberData.begin(), memberData.end());
    const size_t tocStart = b.size();
    b.push_back(0);  // empty filter string
    for (const sRawEntry& e : entries) {
        put64(b, e.offset);
        put64(b, e.size);
        put32(b, e.folder ? 0x10 : 0);
        put32(b, 0);
        put32(b, 0);
        put64(b, 0);
        put64(b, 132000000000000000LL);  // 2019
        put64(b, 0);
        put32(b, static_cast<uint32_t>(e.name.size()));
        b.insert(b.end(), e.name.begin(), e.name.end());
        while ((b.size() - tocStart) % 4 != 1)
            b.push_back(0);
    }
    put32(b, static_cast<uint32_t>(b.size() - tocStart));
    return b;
}

// A pack of `folders` folder members that each declare the whole pack as their range, so each
// opens the pack itself again: 4 of them make 249 bytes, 8 make 489.
inline Bytes selfCoveringPack(int folders) {
    std::vector<sRawEntry> entries;
    for (int i = 0; i < folders; ++i)
        entries.push_back({0, 0, true, std::string(1, static_cast<char>('a' + i))});
    const int64_t size = rawPackSize(0, entries);
    for (sRawEntry& e : entries)
        e.size = size;
    return rawPack({}, entries);
}

// Packs nested `levels` deep where every level holds `folders` folder members that all declare
// the same range, the next level; the innermost holds one small file member. Each range lies
// inside its pack, yet the tree unfolds into folders^levels catalogs.
inline Bytes sharedRangePack(int folders, int levels) {
    const Bytes content = {0, 'd', 'r', 'u', 'm'};  // empty filter string, then the content
    Bytes pack = rawPack(content, {{4, static_cast<int64_t>(content.size()), false, "kick.txt"}});
    for (int level = 0; level < levels; ++level) {
        std::vector<sRawEntry> entries;
        for (int i = 0; i < folders; ++i)
            entries.push_back({4, static_cast<int64_t>(pack.size()), true,
                               std::string(1, static_cast<char>('a' + i))});
        pack = rawPack(pack, entries);
    }
    return pack;
}

}  // namespace hostilepacks
