#pragma once
// Test programs that build process globals point the home folder at a temporary one first: the
// globals write their trace log and look for user files below it, and a test must touch
// neither the real ones nor another test program's. One folder per program, made before main
// and removed at exit.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "LogUtils.h"

namespace testhome {

// A new empty folder in the temporary folder, named by the prefix and a random suffix.
inline std::string makeTempFolder(const char* prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!::mkdtemp(buffer.data()))
        std::abort();
    return buffer.data();
}

class cTempHome {
public:
    cTempHome() {
        fFolder = makeTempFolder("pelmor-home");
        ::setenv("HOME", fFolder.c_str(), 1);
        // Their defaults lie below the home folder.
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }
    ~cTempHome() {
        // The trace log may point into the folder; stop it first.
        setLogFilePath(std::string());
        std::error_code error;
        std::filesystem::remove_all(fFolder, error);
    }
    cTempHome(const cTempHome&) = delete;
    cTempHome& operator=(const cTempHome&) = delete;

    const std::string& folder() const { return fFolder; }

private:
    std::string fFolder;
};

inline cTempHome gTempHome;

}  // namespace testhome
