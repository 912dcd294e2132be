#pragma once
// The keyboard as the X server has it, whichever window holds the focus. Hosts keep the
// keyboard focus for their own windows, so the framework's record of the keys (kept from the
// key events its windows receive) never sees a Shift held over the plug-in's window.

// True when the display of $DISPLAY can be asked.
bool x11KeyStateAvailable();
// A key-state query (the codes of isKeyDown; 5 is the Super key); false without a display.
bool x11KeyDown(int code);
// Closes our connection to the display and lets go of libX11, for a plug-in library that is
// being unloaded (no window of ours left to ask); the next query opens them again.
void closeX11KeyState();
