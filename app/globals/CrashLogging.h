#pragma once

// The crash handler: traces "crashLogging" and the back-trace, writes the crash text beside the
// log, then passes the signal on to the action that was there before (a host's own handler, or
// the default action). Installed for the process by globals built while the user file
// "Settings/do_trace.txt" exists, with an alternate stack for the installing thread when it has
// none. Several plug-in libraries of ours in one process chain their handlers through a record
// outside every library's image: a crash passes through each one that is still installed to the
// host's action, whichever of them were unloaded, and the last one to go puts the host's back.
void installCrashLogging();
// Each install is matched by one uninstall: the last one puts back the actions that are still
// ours and, once no other library of ours is installed, the caller's alternate stack when it is
// still ours. An alternate stack of another
// thread stays mapped: it is not in the library's image, and only its thread could take it back.
void uninstallCrashLogging();
// For a library that is being unloaded: puts back what is still installed, whoever installed it.
void releaseCrashLogging();
