#pragma once
// The tools' streaming WAV output: its partial file is removed when the tool is stopped (see
// Interrupt.h), as it is on a failure.
#include <string>

#include "BryWavWriter.h"
#include "Interrupt.h"

namespace toolfiles {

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
