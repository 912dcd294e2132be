/*
 * Shows modal alert and choice boxes through JUCE and answers key-state queries.
 * installDisplayAlertHandler must succeed first: it registers the handler and the key query, and
 * sets the flag that chooseConfigInBox requires. Calls from other threads pass a request on their
 * stack to the message thread, which runs the box and writes the answer back into it.
 */
#include "AlertWindowHandler.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

#include <juce_gui_basics/juce_gui_basics.h>

namespace {

// Carries the caller's texts in and the answer out through the single void pointer that the
// message-thread call allows. The strings are borrowed and must outlive the box.
struct cBoxRequest {
    const std::string* caption;
    const std::string* text;
    bool ok;
};

void* runBox(void* data) {
    cBoxRequest* request = static_cast<cBoxRequest*>(data);
    juce::AlertWindow box(juce::String::fromUTF8(request->caption->c_str()),
                          juce::String::fromUTF8(request->text->c_str()), juce::MessageBoxIconType::NoIcon);
    box.addButton("OK", 1, juce::KeyPress(juce::KeyPress::returnKey));
    box.addButton("Cancel", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    box.setAlwaysOnTop(true);
    // Escape and the window's close button leave with 0, as Cancel does.
    request->ok = box.runModalLoop() == 1;
    return nullptr;
}

// The same borrowed-in, answer-out pattern; choice is an index into names, or -1.
struct cChoiceRequest {
    const std::vector<std::string>* names;
    int choice;
};

void* runChoiceBox(void* data) {
    cChoiceRequest* request = static_cast<cChoiceRequest*>(data);
    juce::AlertWindow box("Choose config", "Choose config to run", juce::MessageBoxIconType::QuestionIcon);
    juce::StringArray items;
    // Items keep the order of names, so the selected index can be used directly on the caller's
    // vector.
    for (const std::string& name : *request->names)
        items.add(juce::String::fromUTF8(name.c_str()));
    box.addComboBox("configDropdown", items);
    box.addButton("chooseButton", 1, juce::KeyPress(juce::KeyPress::returnKey));
    box.setAlwaysOnTop(true);
    const bool chosen = box.runModalLoop() == 1;
    juce::ComboBox* list = box.getComboBoxComponent("configDropdown");
    // Read while the box still exists, as the box owns the list. Leaving without the button gives
    // -1 whatever is selected.
    request->choice = chosen && list ? list->getSelectedItemIndex() : -1;
    return nullptr;
}

bool gDisplayHandlerInstalled = false;

class cAlertWindowHandler : public iAlertHandler {
public:
    bool showAlert(const std::string& caption, const std::string& text) override {
        juce::MessageManager* mm = juce::MessageManager::getInstanceWithoutCreating();
        // Without a message manager no box could run, so this throws instead of returning false,
        // which would read as Cancel.
        if (!mm)
            throw std::runtime_error("no message thread to show the box on");
        // The request may live on this stack because callFunctionOnMessageThread blocks until the
        // function has run. The initial false stands if the box never ran.
        cBoxRequest request{&caption, &text, false};
        if (mm->isThisTheMessageThread())
            runBox(&request);
        else
            mm->callFunctionOnMessageThread(&runBox, &request);
        return request.ok;
    }
};

bool queryKey(int code) {
    // Without a message manager each key counts as not pressed.
    if (!juce::MessageManager::getInstanceWithoutCreating())
        return false;
    switch (code) {
    case 1:
        return juce::ModifierKeys::getCurrentModifiersRealtime().isShiftDown();
    case 2:
        return juce::ModifierKeys::getCurrentModifiersRealtime().isCtrlDown();
    case 3:
        return juce::KeyPress::isKeyCurrentlyDown(juce::KeyPress::escapeKey);
    case 4:
        return juce::ModifierKeys::getCurrentModifiersRealtime().isAltDown();
    case 6:
        return juce::KeyPress::isKeyCurrentlyDown(juce::KeyPress::upKey);
    case 7:
        return juce::KeyPress::isKeyCurrentlyDown(juce::KeyPress::downKey);
    case 8:
        return juce::KeyPress::isKeyCurrentlyDown(juce::KeyPress::leftKey);
    case 9:
        return juce::KeyPress::isKeyCurrentlyDown(juce::KeyPress::rightKey);
    default:
        // 5, the system key: the window system reports no state for it.
        return false;
    }
}

}  // namespace

bool installDisplayAlertHandler() {
    const char* display = std::getenv("DISPLAY");
    // The cheap tests come first, so the desktop is not touched when DISPLAY is unset or empty or
    // no message manager exists.
    if (display == nullptr || *display == 0 || !juce::MessageManager::getInstanceWithoutCreating())
        return false;
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return false;
    // Never destroyed (alerts may come late), and in static storage: nothing to free at unload.
    alignas(cAlertWindowHandler) static unsigned char storage[sizeof(cAlertWindowHandler)];
    // The static initialiser constructs the handler once; later calls register the same object
    // again.
    static cAlertWindowHandler* handler = new (storage) cAlertWindowHandler();
    setAlertHandler(handler);
    setKeyStateQuery(&queryKey);
    gDisplayHandlerInstalled = true;
    return true;
}

int chooseConfigInBox(const std::vector<std::string>& names) {
    juce::MessageManager* mm = juce::MessageManager::getInstanceWithoutCreating();
    // An empty list is refused here, before a box with nothing to choose could open.
    if (!gDisplayHandlerInstalled || !mm || names.empty())
        return -1;
    // Starts at -1, so a box that never ran reads as no choice.
    cChoiceRequest request{&names, -1};
    if (mm->isThisTheMessageThread())
        runChoiceBox(&request);
    else
        mm->callFunctionOnMessageThread(&runChoiceBox, &request);
    return request.choice;
}
