#pragma once
// Content packs whose bytes are not a whole pack (a copy cut short, a damaged table of
// contents). The scans pass over them as if they were not there; what the user then misses is
// told with the pack that could not be read.
#include <exception>
#include <string>

#include "WideString.h"

// After a pack's catalog failed to open with error: remembers the pack as damaged (one log
// line naming it) when the error is one of the pack's format, not of reading its file.
void noteDamagedPack(const WideString& packPath, const std::exception_ptr& error);
// After a pack's catalog opened: forgets it as damaged.
void noteIntactPack(const WideString& packPath);

// Whether any pack is noted as damaged (what describeDamagedPacksUnder needs is then worth
// finding).
bool anyDamagedPack();
// The text that names the damaged packs at or under a path in UTF-8 (a domain's folder, a pack
// file), says that they are damaged or cut short and how to check them; empty when none is.
std::string describeDamagedPacksUnder(const std::string& path);

// Frees what was noted (the library's unload, with the scan cache).
void releaseDamagedPacks();
