#pragma once
// A plug-in library as hosts load it many times over: each copy a file of its own (a host that
// scans several folders, or keeps one copy a project), all in one process. A library that needs
// static TLS takes a share of the small block glibc keeps for every library loaded after start;
// the copies soon find none left.
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostChild.h"

namespace librarycopies {

// The library's DT_FLAGS (0 when it has none); -1 when the file is no 64-bit ELF we can read.
inline long long dynamicFlags(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr))
        return -1;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + static_cast<uint64_t>(i) * sizeof segment));
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment))
            return -1;
        if (segment.p_type != PT_DYNAMIC)
            continue;
        for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= segment.p_filesz; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            in.seekg(static_cast<std::streamoff>(segment.p_offset + at));
            if (!in.read(reinterpret_cast<char*>(&entry), sizeof entry))
                return -1;
            if (entry.d_tag == DT_NULL)
                break;
            if (entry.d_tag == DT_FLAGS)
                return static_cast<long long>(entry.d_un.d_val);
        }
        return 0;
    }
    return 0;
}

// Loads `count` renamed copies of the library in a child process (a bare host): "" when every
// copy loaded, else what failed (the loader's message).
inline std::string loadCopies(const std::string& library, int count, const std::string& prefix)
{
    namespace fs = std::filesystem;
    const std::string folder = fs::temp_directory_path().string() + "/" + prefix + std::to_string(::getpid());
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::string> copies;
    for (int i = 0; i < count; ++i) {
        copies.push_back(folder + "/copy" + std::to_string(i) + "-" + fs::path(library).filename().string());
        fs::copy_file(library, copies.back());
    }
    const hostchild::sChild child = hostchild::run(
        [&copies] {
            for (size_t i = 0; i < copies.size(); ++i)
                if (!::dlopen(copies[i].c_str(), RTLD_NOW | RTLD_LOCAL)) {
                    std::fprintf(stderr, "copy %zu of %zu: %s\n", i + 1, copies.size(), ::dlerror());
                    std::fflush(stderr);
                    std::_Exit(1);
                }
            std::_Exit(0);
        },
        folder + "/child-err.txt", std::chrono::seconds(300));
    std::string failure;
    if (!hostchild::exitedWith(child, 0))
        failure = hostchild::describe(child);
    fs::remove_all(folder);
    return failure;
}

}  // namespace librarycopies
