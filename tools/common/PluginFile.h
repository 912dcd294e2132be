#pragma once
// A plug-in library cut short (a copy or a download that stopped) maps pages past the end of
// the file, and the loader's first touch of them ends the process with a bus error. The hosts
// check, before dlopen, that the file holds every loadable segment its ELF headers name.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace pluginfile {

namespace detail {

inline bool readAt(int fd, void* to, size_t size, uint64_t at)
{
    uint8_t* bytes = static_cast<uint8_t*>(to);
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(at + done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

template <class Header, class Segment>
bool holdsSegments(int fd, uint64_t fileSize)
{
    Header header;
    if (fileSize < sizeof header || !readAt(fd, &header, sizeof header, 0))
        return false;
    if (header.e_phnum == 0)
        return true;
    if (header.e_phentsize < sizeof(Segment))
        return true;  // not one the loader maps: dlopen says why
    const uint64_t tableEnd = uint64_t(header.e_phoff) + uint64_t(header.e_phnum) * header.e_phentsize;
    if (tableEnd > fileSize)
        return false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Segment segment;
        if (!readAt(fd, &segment, sizeof segment, header.e_phoff + uint64_t(i) * header.e_phentsize))
            return false;
        if (segment.p_type != PT_LOAD)
            continue;
        const uint64_t offset = segment.p_offset, size = segment.p_filesz;
        if (offset > fileSize || size > fileSize - offset)
            return false;
    }
    return true;
}

}  // namespace detail

// Whether the file is an ELF file cut short of a segment its headers name. A file that is no
// ELF file at all, or cannot be read, is left to dlopen's own message.
inline bool isCutShort(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    unsigned char ident[EI_NIDENT] = {};
    bool cut = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && detail::readAt(fd, ident, 4, 0) &&
        std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size < EI_NIDENT || !detail::readAt(fd, ident, EI_NIDENT, 0))
            cut = true;
        else if (ident[EI_CLASS] == ELFCLASS64)
            cut = !detail::holdsSegments<Elf64_Ehdr, Elf64_Phdr>(fd, size);
        else if (ident[EI_CLASS] == ELFCLASS32)
            cut = !detail::holdsSegments<Elf32_Ehdr, Elf32_Phdr>(fd, size);
    }
    ::close(fd);
    return cut;
}

// The hosts' message for a file that is cut short.
inline std::string cutShortMessage(const std::string& path)
{
    return path + ": not a loadable plug-in (cut short)";
}

}  // namespace pluginfile
