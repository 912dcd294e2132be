#pragma once
// Helpers shared by the host-operation tests: trace capture and parameter lookup by name.
#include <mutex>
#include <string>
#include <vector>

#include "InstanceTestSupport.h"
#include "LogUtils.h"

namespace instancetest {

// Collects trace lines while alive, with verbose tracing on.
class cTraceCapture {
public:
    cTraceCapture() {
        setTraceEnabled(true);
        setTraceCallback(&cTraceCapture::line, reinterpret_cast<intptr_t>(this));
    }
    ~cTraceCapture() {
        setTraceCallback(nullptr, 0);
        setTraceEnabled(false);
    }
    cTraceCapture(const cTraceCapture&) = delete;
    cTraceCapture& operator=(const cTraceCapture&) = delete;

    // The first line containing the text, or "".
    std::string find(const std::string& text) {
        std::lock_guard<std::mutex> lock(fMutex);
        for (const std::string& l : fLines)
            if (l.find(text) != std::string::npos)
                return l;
        return std::string();
    }

private:
    static void line(const char* text, intptr_t user) {
        auto* self = reinterpret_cast<cTraceCapture*>(user);
        std::lock_guard<std::mutex> lock(self->fMutex);
        std::string s(text);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        self->fLines.push_back(s);
    }
    std::mutex fMutex;
    std::vector<std::string> fLines;
};

class InstanceHostTest : public InstanceTest {
protected:
    // The host-exposed index of a parameter name; -1 when it is not exposed.
    int indexOf(const std::string& name) {
        for (int i = 0; i < fInstance->getParamCount(); ++i)
            if (name == fInstance->getParamName(i))
                return i;
        return -1;
    }
    int32_t row(const std::string& name) { return Model::requireRow(store(), name); }
    void setText(const std::string& name, const std::string& text) {
        store().setData(row(name), text.c_str(), static_cast<int32_t>(text.size()) + 1);
    }
};

}  // namespace instancetest
