#pragma once
// Keeping the plug-in's own code mapped while a thread of ours may still run in it.

// Makes the shared library that holds this code stay loaded for the rest of the process, even
// after the host has closed it: for a thread left running (a file read that has not returned)
// that will come back into our code. Does nothing in a program that holds the code itself.
// True when the library stays (or there is no library to keep).
bool keepOwnLibraryLoaded();
// True once keepOwnLibraryLoaded was called (whether or not it could keep the library): a
// thread of ours may still come back into the library's code and statics.
bool wasOwnLibraryKeptLoaded();
