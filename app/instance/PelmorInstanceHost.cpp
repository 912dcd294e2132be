// PLACEHOLDER: replaced by the host-facing operations (parameters, automation, transport,
// process, procs, trace monitor).
#include <stdexcept>

#include "PelmorInstance.h"

#define PLACEHOLDER throw std::logic_error("not built yet")
void* cPelmorInstance::getHostObject() { PLACEHOLDER; }
void cPelmorInstance::beginEditAutomationParam(int32_t) { PLACEHOLDER; }
void cPelmorInstance::setEditAutomationParam(int32_t, float) { PLACEHOLDER; }
void cPelmorInstance::endEditAutomationParam(int32_t) { PLACEHOLDER; }
void cPelmorInstance::pushAutomationToHost() { PLACEHOLDER; }
std::string cPelmorInstance::getWrapperType() { PLACEHOLDER; }
std::shared_ptr<Block::iBlockFactory> cPelmorInstance::getBlockFactory() { PLACEHOLDER; }
bool cPelmorInstance::hasEditor() { PLACEHOLDER; }
PlugWrap::iGUI* cPelmorInstance::createGUI(PlugWrap::iHostGUI*) { PLACEHOLDER; }
std::string cPelmorInstance::getName() { PLACEHOLDER; }
int cPelmorInstance::getWidth() { PLACEHOLDER; }
int cPelmorInstance::getHeight() { PLACEHOLDER; }
float cPelmorInstance::getZoom() { PLACEHOLDER; }
float cPelmorInstance::getIdleRate() { PLACEHOLDER; }
int cPelmorInstance::getParamCount() { PLACEHOLDER; }
const char* cPelmorInstance::getParamName(int) { PLACEHOLDER; }
float cPelmorInstance::getParamDefault(int) { PLACEHOLDER; }
int cPelmorInstance::getParamNumSteps(int) { PLACEHOLDER; }
int cPelmorInstance::getNumInChannels() { PLACEHOLDER; }
int cPelmorInstance::getNumOutChannels() { PLACEHOLDER; }
std::string cPelmorInstance::getInChannelName(int) { PLACEHOLDER; }
std::string cPelmorInstance::getOutChannelName(int) { PLACEHOLDER; }
int cPelmorInstance::getLatencySamples(float) { PLACEHOLDER; }
float cPelmorInstance::getParam(int) { PLACEHOLDER; }
std::string cPelmorInstance::getParamAsText(int, float) { PLACEHOLDER; }
void cPelmorInstance::setParam(int, float) { PLACEHOLDER; }
void cPelmorInstance::prepare(int, int, float, int) { PLACEHOLDER; }
void cPelmorInstance::updateTransport(float, int, int, bool, double, bool) { PLACEHOLDER; }
void cPelmorInstance::stopTransport() { PLACEHOLDER; }
void cPelmorInstance::process(int, float**, int, int, int, const PlugWrap::cMidiEvent*) { PLACEHOLDER; }
void cPelmorInstance::idle() { PLACEHOLDER; }
void cPelmorInstance::proc(const std::string&, const Diluculum::LuaValueList&, Diluculum::LuaValueList&) { PLACEHOLDER; }
void cPelmorInstance::restartModelTraceMonitor(bool) { PLACEHOLDER; }
int32_t cPelmorInstance::findParamIndex(int32_t) const { PLACEHOLDER; }
int32_t cPelmorInstance::clampIndex(int) const { PLACEHOLDER; }
void cPelmorInstance::onHostExposedParamChanged(int32_t) { PLACEHOLDER; }
std::string cPelmorInstance::formatTextStyle(const std::string&, float) const { PLACEHOLDER; }
