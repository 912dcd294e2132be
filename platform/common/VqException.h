#pragma once
// Errors of the file-format readers and the throw convention of every throw site.
#include <exception>
#include <stdexcept>
#include <string>
#include "LogUtils.h"

class xVqException : public std::exception {
public:
    explicit xVqException(const char* text);
    xVqException(const xVqException& other) = default;
    xVqException& operator=(const xVqException& other) = default;
    ~xVqException() override;
    const char* what() const noexcept override { return fMessage.c_str(); }

private:
    std::string fMessage;
};

// End of data or an unreachable position in a container or stream format.
class xVqEOFException : public xVqException {
public:
    explicit xVqEOFException(const char* text) : xVqException(text) {}
};

// Malformed content (tables, stacks, plug chains, packs, sample files).
class xVqFormatException : public xVqException {
public:
    explicit xVqFormatException(const char* text) : xVqException(text) {}
};

// End of data in the little-endian integer readers.
class xEOFException : public std::runtime_error {
public:
    xEOFException() : std::runtime_error("End of file error") {}
};

// The throw convention: trace the site (expression, file, line) and the stack,
// then throw. A std::exception is traced and thrown anew; anything else
// (a bare C text) ends at the site and execution carries on after it.
#define VEMORA_THROW(...)                                                              \
    do {                                                                               \
        cTraceScope vqThrowScope_(true);                                               \
        vqThrowScope_.enter("Exception thrown");                                       \
        ::tracePrintf("Exception %s thrown at %s:%d", #__VA_ARGS__, __FILE__, __LINE__); \
        ::traceStack();                                                                \
        try {                                                                          \
            throw __VA_ARGS__;                                                         \
        } catch (const std::exception& vqThrown_) {                                    \
            ::tracePrintf("%s", vqThrown_.what());                                     \
            throw __VA_ARGS__;                                                         \
        } catch (...) {                                                                \
        }                                                                              \
    } while (0)
