#pragma once
// The alert box and key-state query of a machine with a display.
#include "Alert.h"

// When a display exists (DISPLAY is set and the window system opened it): makes alert()
// show a modal OK/Cancel window on the message thread (callers on other threads wait for
// the answer) and isKeyDown() ask the window system. Returns whether it installed them;
// otherwise the headless defaults stay. Call on the message thread after the GUI
// framework is initialised.
bool installDisplayAlertHandler();
