// TEMPORARY, removed before this work lands on main: placeholders so that the globals link
// while their cache and model parts are written on other branches. A branch that defines one
// of these functions deletes its placeholder here (the two groups are marked).
#include "BryThreads.h"
#include "Model.h"
#include "PelmorGlobalsImpl.h"

#include <stdexcept>

// ---- model group (PelmorGlobalsModel.cpp, PelmorGlobalsDiagnostics.cpp) ----
std::shared_ptr<Model::iStore> cPelmorGlobals::createModel(int32_t maxObjects) {
    return Model::createStore(maxObjects);
}
void cPelmorGlobals::setMetaFloat(Model::iStore&, int32_t, const std::string&, float) {}
void cPelmorGlobals::setMetaString(Model::iStore&, int32_t, const std::string&,
                                   const std::string&) {}
float cPelmorGlobals::getMetaFloat(Model::iStore&, int32_t, const std::string&, float d) {
    return d;
}
std::string& cPelmorGlobals::getMetaString(Model::iStore&, int32_t, const std::string&,
                                           std::string& out, const char*) {
    return out;
}
int32_t findMetaParam(Model::iStore&, int32_t, const std::string&, bool, int32_t) { return -1; }
void cPelmorGlobals::modelDebug(Model::iStore&, bool, std::vector<int32_t>*) {}
std::shared_ptr<BryThreads::MutexLock> cPelmorGlobals::lockMutex(const std::string&) {
    throw std::logic_error("pending");
}
void installCrashLogging() {}
void createMiniDump(int) {}
