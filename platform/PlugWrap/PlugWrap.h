#pragma once
// The interfaces between the framework adapter (filter, editor) and the product
// (instance, reboot proxy, scripted GUI). The order of the virtual operations in each
// interface is part of the interface: do not reorder, insert or remove declarations.
// Texts are UTF-8 unless typed WideString (UTF-16).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "WideString.h"

namespace PlugWrap {

// One MIDI event as it crosses the boundary and travels through the block graph.
struct cMidiEvent {
    // Frame offset in the host buffer (filter to product), absolute frame in the engine's
    // pending list, or offset inside the 64-frame batch in the graph.
    int32_t time;
    uint8_t status;  // always present (running status expanded), channel in the low nibble
    uint8_t data1;
    uint8_t data2;  // 0 for a message with one data byte
    uint8_t spare;  // always 0
};
static_assert(sizeof(cMidiEvent) == 8, "cMidiEvent is stored and exchanged as 8 bytes");
static_assert(offsetof(cMidiEvent, status) == 4 && offsetof(cMidiEvent, data1) == 5 &&
                  offsetof(cMidiEvent, data2) == 6 && offsetof(cMidiEvent, spare) == 7,
              "cMidiEvent byte layout");
static_assert(std::is_trivially_copyable<cMidiEvent>::value && std::is_standard_layout<cMidiEvent>::value,
              "cMidiEvent is copied as raw bytes");

// One rectangle of rendered pixels that iGUI::draw hands to the editor.
struct cPixelRect {
    int32_t x, y;    // top-left in pixels of the editor's image (image scale applied)
    int32_t w, h;    // both > 0
    int32_t stride;  // bytes from one pixel row to the next in the source
    // 32-bit premultiplied ARGB in the editor image's layout; owned by the GUI, valid
    // until its next draw.
    uint8_t* pixels;
};

// getParamNumSteps of a continuous parameter.
constexpr int kContinuousParamSteps = 0x7fffffff;

typedef std::map<std::string, std::string> tStateMap;

class iHostGUI;
class iGUI;
class iWebBrowser;
class iWebBrowserEvents;

// The product as the filter sees it.
class iPlug {
public:
    virtual bool hasEditor() = 0;
    // The caller owns the result and deletes it before the host object goes away.
    virtual iGUI* createGUI(iHostGUI* host) = 0;
    virtual std::string getName() = 0;
    virtual int getWidth() = 0;     // GUI units
    virtual int getHeight() = 0;    // GUI units
    virtual float getZoom() = 0;    // editor pixels per GUI unit
    virtual float getIdleRate() = 0;  // idle ticks per second
    virtual int getParamCount() = 0;
    // Owned by the product; stable while the parameter table is unchanged.
    virtual const char* getParamName(int index) = 0;
    virtual float getParamDefault(int index) = 0;
    virtual int getParamNumSteps(int index) = 0;  // kContinuousParamSteps when continuous
    virtual int getNumInChannels() = 0;
    virtual int getNumOutChannels() = 0;
    virtual std::string getInChannelName(int channel) = 0;
    // Equal names on neighbouring channels make a stereo pair.
    virtual std::string getOutChannelName(int channel) = 0;
    virtual int getLatencySamples(float sampleRate) = 0;
    virtual float getParam(int index) = 0;
    virtual std::string getParamAsText(int index, float value) = 0;
    virtual void setParam(int index, float value) = 0;
    virtual void prepare(int numIn, int numOut, float sampleRate, int maxFramesPerCall) = 0;
    // jumped: the position does not follow on from the last call.
    virtual void updateTransport(float tempo, int timeSigNumerator, int timeSigDenominator,
                                 bool playing, double ppqPosition, bool jumped) = 0;
    virtual void stopTransport() = 0;
    // In place: channels 0..numIn-1 hold the input, 0..numOut-1 receive the output; the
    // events are sorted by time.
    virtual void process(int numFrames, float** channels, int numIn, int numOut, int eventCount,
                         const cMidiEvent* events) = 0;
    virtual void getState(tStateMap& state) = 0;
    virtual void setState(const tStateMap& state) = 0;
    virtual void idle() = 0;
    virtual ~iPlug() = default;
    // After the documented slots, which stay where they are.
    // False, with the reason in error, for a state that setState would refuse whole and leave
    // the current one; the host is told of such a state. A product that checks nothing takes all.
    virtual bool checkState(const tStateMap& state, std::string& error) {
        (void)state;
        error.clear();
        return true;
    }
    // Why the instance did not open, in one line, as its alert said it; empty when it opened.
    // A host that renders in batch stops on it rather than play the silence of such an instance.
    virtual std::string getOpenProblem() { return std::string(); }
};

// The host as the product sees it; callable from any thread of the product.
class iHost {
public:
    virtual bool beginEditParam(int index) = 0;
    virtual void setEditParam(int index, float value) = 0;
    virtual void endEditParam(int index) = 0;
    // "Undefined", "VST", "AU", "RTAS", "AAX" or "Standalone".
    virtual std::string getWrapperType() = 0;
    virtual std::string getHostName() = 0;  // "Unknown" when not recognised
    virtual std::string getCommandLine() = 0;
    virtual void requestReboot(int mode) = 0;
    virtual void* getHostObject() = 0;
    virtual ~iHost() = default;
};

// The product GUI as the editor sees it; coordinates in GUI units unless noted.
class iGUI {
public:
    virtual ~iGUI() = default;
    virtual void mouseMove(float x, float y) = 0;
    // button: 0 left, 1 right, 2 middle; true when the GUI used the event.
    virtual bool mouseDown(float x, float y, int button) = 0;
    virtual bool mouseUp(float x, float y, int button) = 0;
    // x and y in editor pixels.
    virtual bool mouseWheelMove(float x, float y, float dx, float dy, bool reversed) = 0;
    virtual bool keyPressed(const char* keyName) = 0;
    // Appends the rectangles of changed pixels; highResolution is set when the pixels
    // are at twice the GUI resolution.
    virtual void draw(int x, int y, int w, int h, std::vector<cPixelRect>& rects,
                      float physicalPixelScale, bool& highResolution) = 0;
    // Full paths; x and y in editor pixels.
    virtual void filesDropped(float x, float y, const std::vector<WideString>& files) = 0;
    virtual void textEditorChanged(const WideString& text, bool finished) = 0;
    virtual void setSize(int width, int height) = 0;
};

// The editor as the product GUI sees it.
class iHostGUI {
public:
    virtual ~iHostGUI() = default;
    virtual void repaint(int x, int y, int w, int h) = 0;
    // The caller owns the result and deletes it to remove the area; events may be null.
    virtual iWebBrowser* createWebBrowser(int x, int y, int w, int h, iWebBrowserEvents* events) = 0;
    // maxLength <= 0: no limit; passwordCharacter 0 shows the text.
    virtual void showTextEditor(int x, int y, int w, int h, const WideString& text, bool multiLine,
                                int maxLength, WideChar passwordCharacter) = 0;
    virtual void grabKeyboardFocus() = 0;
    // True when the files were dropped.
    virtual bool performExternalDragDropOfFiles(const std::vector<WideString>& files, bool canMove) = 0;
};

class iWebBrowser {
public:
    virtual void goToURL(const std::string& url) = 0;
    virtual std::string getContent() = 0;  // text content of the page body
    virtual ~iWebBrowser() = default;       // removes the page area
};

class iWebBrowserEvents {
public:
    // Before a load (finished false) true lets it load; after it (finished true) the
    // result is ignored.
    virtual bool locationChangeRequest(const std::string& url, bool finished) = 0;
    virtual ~iWebBrowserEvents() = default;
};

}  // namespace PlugWrap

// Driven by the idle handler on the GUI thread. Never deleted through this interface.
class iIdler {
public:
    virtual void idle() = 0;

protected:
    ~iIdler() = default;
};
