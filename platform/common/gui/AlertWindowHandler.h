#pragma once
// The alert box and key-state query of a machine with a display.
#include <string>
#include <vector>

#include "Alert.h"

// When a display exists (DISPLAY is set and the window system opened it): makes alert()
// show a modal OK/Cancel window on the message thread (callers on other threads wait for
// the answer) and isKeyDown() ask the window system. Returns whether it installed them;
// otherwise the headless defaults stay. Call on the message thread after the GUI
// framework is initialised.
bool installDisplayAlertHandler();

// The development build's configuration choice: a modal "Choose config" window with the names
// in a drop-down ("configDropdown") and one button ("chooseButton"). Returns the chosen index,
// or -1 when the window was closed without choosing or no display handler is installed. Has
// the shape of the resource layer's configuration chooser, which the plug-in installs it as.
int chooseConfigInBox(const std::vector<std::string>& names);
