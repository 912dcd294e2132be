// The cloud-synced texts, the credential and the mutex procs.
#include "LuaGGUIWindow.h"

void cLuaGGUIWindow::updateCloudDomain(const std::string&, bool, const std::string&, const std::string&) {}

void cLuaGGUIWindow::storeCloudFile(const std::string&, const std::string&, const std::string&) {}

void cLuaGGUIWindow::registerCloudProcs() {}
