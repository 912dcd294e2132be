/*
 * Keeps one packet per port and a list of handlers keyed by parameter identifier. RegisterPacket
 * creates packets already dirty, SetDirty only flags them, and Dispatch lets the handlers fill the
 * flagged packets and posts the bytes through the controller given to Initialize. Handler entries
 * point into the packet map without owning anything there, and one optional recursive mutex guards
 * both maps.
 */
#include "AAX_CPacketDispatcher.h"

#include <cstring>
#include <new>

#include "AAX_IController.h"
#include "AAX_IParameter.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packets carry the processor's (little-endian) byte order");

void AAX_CPacket::SetData(const void* bytes, int32_t size)
{
    // Negative sizes count as 0, and at size 0 bytes is never read, so it may be null then.
    if (size < 0)
        size = 0;
    // Shrinking a vector keeps its capacity, so going from 8 bytes to 4 and back reuses the block
    // made by the constructor.
    fData.resize(static_cast<size_t>(size));
    if (size > 0)
        std::memcpy(fData.data(), bytes, static_cast<size_t>(size));
    fDataSize = size;
}

AAX_CPacketDispatcher::AAX_CPacketDispatcher()
{
    try {
        fLock = std::make_unique<std::recursive_mutex>();
    } catch (...) {
        fLock.reset(); // runs unlocked
    }
}

AAX_CPacketDispatcher::~AAX_CPacketDispatcher()
{
    std::unique_lock<std::recursive_mutex> guard;
    if (fLock)
        guard = std::unique_lock<std::recursive_mutex>(*fLock);
    // Handlers go first because their entries hold raw pointers into fPackets. The guard ends with
    // this body, so the mutex is unlocked before fLock destroys it.
    fHandlers.clear();
    fPackets.clear();
}

void AAX_CPacketDispatcher::Initialize(AAX_IController* controller, AAX_IParameterSource* parameters)
{
    std::unique_lock<std::recursive_mutex> guard;
    if (fLock)
        guard = std::unique_lock<std::recursive_mutex>(*fLock);
    fController = controller;
    fParameters = parameters;
}

AAX_Result AAX_CPacketDispatcher::RegisterPacket(const char* identifier, int32_t portID, const AAX_IPacketHandler& handler)
{
    if (!identifier)
        return AAX_ERROR_NULL_ARGUMENT;
    std::unique_lock<std::recursive_mutex> guard;
    if (fLock)
        guard = std::unique_lock<std::recursive_mutex>(*fLock);
    AAX_CPacket* packet = nullptr;
    if (portID >= 0) {
        // Identifiers registered on one port share its packet, and the unique_ptr keeps the
        // packet's address fixed for the raw pointers in the entries.
        auto& slot = fPackets[portID];
        if (!slot)
            slot = std::make_unique<AAX_CPacket>(portID);
        packet = slot.get();
    }
    std::unique_ptr<AAX_IPacketHandler> copy(handler.Clone());
    // The same parameter on the same port again (the host initialised the effect again):
    // the new handler replaces the old one.
    const auto range = fHandlers.equal_range(identifier);
    for (auto it = range.first; it != range.second; ++it) {
        // A port has one packet, so equal pointers mean equal ports; null matches null, so
        // registering again with a negative port also replaces. One identifier on ports 3 and 4
        // keeps two entries.
        if (it->second.fPacket == packet) {
            it->second.fHandler = std::move(copy);
            return AAX_SUCCESS;
        }
    }
    fHandlers.emplace(identifier, Entry{packet, std::move(copy)});
    return AAX_SUCCESS;
}

AAX_Result AAX_CPacketDispatcher::SetDirty(const char* identifier)
{
    if (!identifier)
        return AAX_SUCCESS;
    std::unique_lock<std::recursive_mutex> guard;
    if (fLock)
        guard = std::unique_lock<std::recursive_mutex>(*fLock);
    const auto range = fHandlers.equal_range(identifier);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.fPacket)
            it->second.fPacket->fDirty = true;
    }
    return AAX_SUCCESS;
}

AAX_Result AAX_CPacketDispatcher::Dispatch()
{
    std::unique_lock<std::recursive_mutex> guard;
    if (fLock) {
        guard = std::unique_lock<std::recursive_mutex>(*fLock, std::try_to_lock);
        if (!guard.owns_lock())
            return AAX_SUCCESS; // busy: the dirty packets go out with the next cycle
    }
    AAX_Result result = AAX_SUCCESS;
    for (auto& [identifier, entry] : fHandlers) {
        AAX_CPacket* packet = entry.fPacket;
        if (!packet || !packet->fDirty)
            continue;
        if (entry.fHandler && entry.fHandler->CallHandler(identifier.c_str(), *packet) == AAX_SUCCESS) {
            result = fController ? fController->PostPacket(static_cast<uint32_t>(packet->fPortID), packet->fData.data(),
                                       static_cast<uint32_t>(packet->fDataSize))
                                 : AAX_ERROR_NULL_OBJECT;
        }
        // Cleared whether or not a post happened, so a refused packet waits for the next SetDirty.
        packet->fDirty = false;
    }
    return result;
}

AAX_Result AAX_CPacketDispatcher::UpdateBoolOrNumberPacket(const char* identifier, AAX_CPacket& packet)
{
    AAX_IParameter* parameter = nullptr;
    if (!fParameters || fParameters->GetParameter(identifier, &parameter) != AAX_SUCCESS || !parameter)
        return AAX_ERROR_NULL_OBJECT;
    bool boolValue;
    float floatValue;
    int32_t intValue;
    double doubleValue;
    // Each variable is read only after its getter returned true. The first getter to accept fixes
    // the size: true goes out as 4 bytes holding 1, a parameter that answers only as double takes
    // 8.
    if (parameter->GetValueAsBool(&boolValue)) {
        const int32_t value = boolValue ? 1 : 0;
        packet.SetData(&value, 4);
    } else if (parameter->GetValueAsFloat(&floatValue)) {
        packet.SetData(&floatValue, 4);
    } else if (parameter->GetValueAsInt32(&intValue)) {
        packet.SetData(&intValue, 4);
    } else if (parameter->GetValueAsDouble(&doubleValue)) {
        packet.SetData(&doubleValue, 8);
    } else {
        return AAX_ERROR_NULL_OBJECT;
    }
    return AAX_SUCCESS;
}

size_t AAX_CPacketDispatcher::HandlerCount() const
{
    std::unique_lock<std::recursive_mutex> guard;
    if (fLock)
        guard = std::unique_lock<std::recursive_mutex>(*fLock);
    return fHandlers.size();
}
