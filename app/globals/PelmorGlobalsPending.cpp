// TEMPORARY, removed before this work lands on main: placeholders so that the globals link
// while their cache and model parts are written on other branches. A branch that defines one
// of these functions deletes its placeholder here (the two groups are marked).
#include "BryThreads.h"
#include "Model.h"
#include "PelmorGlobalsImpl.h"

#include <stdexcept>

// ---- cache group (PelmorGlobalsCache.cpp, UserResourceLoaders.cpp) ----
std::atomic<int32_t> cPelmorGlobals::sUsage{0};
std::atomic<int32_t> cPelmorGlobals::sLimit{129000000};
std::atomic<int32_t> cPelmorGlobals::sAccessTick{0};
std::vector<tUserResourceLoader>& cPelmorGlobals::loaders() {
    static std::vector<tUserResourceLoader> table;
    return table;
}
std::vector<tUserResourceProcessor>& cPelmorGlobals::processors() {
    static std::vector<tUserResourceProcessor> table;
    return table;
}
void registerUserResourceLoaders(std::vector<tUserResourceLoader>& loaders,
                                 std::vector<tUserResourceProcessor>& processors) {
    loaders.assign(3, nullptr);
    processors.assign(6, nullptr);
}
void splitProcessedResourceSpec(iPelmorGlobals&, const std::string&,
                                std::shared_ptr<iSharedUserResource>&, std::vector<std::string>&) {
    throw std::logic_error("pending");
}
std::shared_ptr<iSharedUserResource> cPelmorGlobals::getUserResource(const std::string&) {
    throw std::logic_error("pending");
}
std::string cPelmorGlobals::makeUserResourceSpec(int32_t, const std::string&, const std::string&,
                                                 bool, const std::string&) {
    throw std::logic_error("pending");
}
std::string cPelmorGlobals::makeProcessedResourceSpec(int32_t, const std::string&,
                                                      const std::string&) {
    throw std::logic_error("pending");
}
int32_t cPelmorGlobals::setResourceCacheMaxUsage(int32_t bytes) { return bytes; }
void cPelmorGlobals::purgeResources(int32_t) {}
int32_t cPelmorGlobals::getResourceCacheUsage() { return 0; }
int32_t cPelmorGlobals::nextResourceAccessTick() { return 0; }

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
