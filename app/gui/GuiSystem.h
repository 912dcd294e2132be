#pragma once
// Pieces of the window's system procs that tests reach directly: the folder dialog (replaceable,
// so that nothing waits for a user) and the number texts of the machine-facts table.
#include <cstdint>
#include <string>

// Shows a folder dialog; true with the chosen folder, false when cancelled or impossible.
typedef bool (*tFolderChooser)(const std::string& title, const std::string& initialFolder, std::string& chosen);
// nullptr restores the default: the framework's dialog, or none without a display.
void setFolderChooser(tFolderChooser chooser);

// The clock in GHz with one decimal ("3.0" for 2993 MHz).
std::string cpuSpeedText(int32_t megahertz);
// The physical memory in whole GB, rounded ("16" for 16 GiB).
std::string memorySizeText(int64_t megabytes);
