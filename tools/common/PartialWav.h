#pragma once
// The tools' streaming WAV output: its partial file is removed when the tool is stopped (see
// Interrupt.h), as it is on a failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "BryWavWriter.h"
#include "Interrupt.h"
#include "WholeFile.h"

namespace toolfiles {

// Refuses, before any work, a WAV output that cannot be written: what checkOutputPath refuses,
// and a pipe, a socket or a terminal, which cannot take the header's sizes, written last. A
// device that seeks (/dev/null) is written in place.
inline void checkWavOutputPath(const std::string& path)
{
    checkOutputPath(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return;
    bool seeks = false;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            failWrite(path, errno);
        seeks = ::lseek(fd, 0, SEEK_CUR) >= 0;
        ::close(fd);
    }
    if (!seeks)
        throw std::runtime_error("Could not write file (" + path +
                                 "): a WAV file goes to a file, not a pipe or a terminal (its header is completed last)");
}

namespace detail {
// Made before the writer and gone after it: a stop waits while the partial file is made and
// registered, and the registration outlives the file.
struct sHeldPartial {
    toolsignals::cPartialPath registered;
    toolsignals::cHold hold;
};
}  // namespace detail

class cWavOutput : private detail::sHeldPartial, public BryAudioFiles::cWavStreamWriter {
public:
    cWavOutput(const std::string& path, int channels, int sampleRate)
        : cWavStreamWriter(path, channels, sampleRate)
    {
        registered.set(getPartialPath());
        hold.release();
    }
};

}  // namespace toolfiles
