// pelmor-pack: makes, lists, extracts and verifies content packs.
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "../common/Interrupt.h"
#include "PackTool.h"

namespace {

// Standard output for the tool's own lines: the trace log writes to the process's standard
// output, which is sent to /dev/null so that listings stay clean for pipes.
class cFdBuffer : public std::streambuf {
public:
    explicit cFdBuffer(int fd) : fFd(fd) { setp(fBuffer, fBuffer + sizeof fBuffer); }
    ~cFdBuffer() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (sync() != 0)
            return traits_type::eof();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        const char* p = pbase();
        while (p < pptr()) {
            const ssize_t w = ::write(fFd, p, static_cast<size_t>(pptr() - p));
            if (w <= 0)
                return -1;
            p += w;
        }
        setp(fBuffer, fBuffer + sizeof fBuffer);
        return 0;
    }

private:
    int fFd;
    char fBuffer[1 << 16];
};

}  // namespace

int main(int argc, char** argv) {
    toolsignals::install();
    std::vector<std::string> args(argv + 1, argv + argc);
    const int outFd = ::dup(STDOUT_FILENO);
    const int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (outFd < 0 || nullFd < 0 || ::dup2(nullFd, STDOUT_FILENO) < 0)
        return tarnbox::runPackTool(args, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
    ::close(nullFd);
    int code;
    {
        cFdBuffer buffer(outFd);
        std::ostream out(&buffer);
        code = tarnbox::runPackTool(args, out, std::cerr, isatty(STDERR_FILENO) != 0);
        out.flush();
    }
    ::close(outFd);
    return code;
}
