// Ties parameter identifiers to data packets on the component's data-in ports: a host update
// marks a parameter's packets dirty, and each dispatch refills every dirty packet through its
// handler and posts it through the controller. Registration and SetDirty wait for the lock;
// Dispatch runs on the host's processing side and never waits: when the lock is busy it posts
// nothing and the packets stay dirty for the next cycle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AAX_Errors.h"

class AAX_IController;
class AAX_IParameter;

struct AAX_CPacket {
    explicit AAX_CPacket(int32_t portID) : fPortID(portID), fData(8, 0) {}

    // Replaces the data; sizes up to 8 bytes never allocate.
    void SetData(const void* bytes, int32_t size);

    int32_t fPortID;
    bool fDirty = true; // a new packet goes out with the first dispatch
    int32_t fDataSize = 0;
    std::vector<uint8_t> fData;
};

class AAX_IPacketHandler {
public:
    virtual ~AAX_IPacketHandler() = default;
    virtual AAX_IPacketHandler* Clone() const = 0;
    // Fills the packet for the parameter; anything but 0 leaves it unposted.
    virtual AAX_Result CallHandler(const char* identifier, AAX_CPacket& packet) const = 0;
};

// What the dispatcher needs of its effect-parameters object.
class AAX_IParameterSource {
public:
    virtual AAX_Result GetParameter(const char* identifier, AAX_IParameter** parameter) = 0;

protected:
    ~AAX_IParameterSource() = default;
};

class AAX_CPacketDispatcher {
public:
    AAX_CPacketDispatcher();
    ~AAX_CPacketDispatcher();
    AAX_CPacketDispatcher(const AAX_CPacketDispatcher&) = delete;
    AAX_CPacketDispatcher& operator=(const AAX_CPacketDispatcher&) = delete;

    // Set by the effect-parameters object when the host initialises it (neither is owned).
    void Initialize(AAX_IController* controller, AAX_IParameterSource* parameters);

    // A negative port registers the handler without a packet (never dirtied or posted). The
    // identifier on a port it already has replaces that handler.
    AAX_Result RegisterPacket(const char* identifier, int32_t portID, const AAX_IPacketHandler& handler);
    // Handlers registered, for every identifier and port.
    size_t HandlerCount() const;
    AAX_Result SetDirty(const char* identifier);
    // Runs change (a new value for the parameter) and marks its packets dirty, both under the
    // lock: a dispatch never reads a value while it is being written.
    template <class Change>
    AAX_Result SetDirty(const char* identifier, Change&& change)
    {
        std::unique_lock<std::recursive_mutex> guard;
        if (fLock)
            guard = std::unique_lock<std::recursive_mutex>(*fLock);
        change();
        return SetDirty(identifier);
    }
    // The result of the last post, 0 when nothing was posted.
    AAX_Result Dispatch();

    // The master bypass's handler: the parameter's value as 4 bytes (bool as int32 0/1, float,
    // int32) or 8 (double), little-endian.
    AAX_Result UpdateBoolOrNumberPacket(const char* identifier, AAX_CPacket& packet);

    // Whether the dispatcher serialises its work (false only when no mutex could be made).
    bool HasLock() const { return fLock != nullptr; }

private:
    struct Entry {
        AAX_CPacket* fPacket;
        std::unique_ptr<AAX_IPacketHandler> fHandler;
    };

    std::map<int32_t, std::unique_ptr<AAX_CPacket>> fPackets;
    std::multimap<std::string, Entry> fHandlers;
    AAX_IController* fController = nullptr;
    AAX_IParameterSource* fParameters = nullptr;
    // Re-entrant for its owner thread: a handler may call back into the dispatcher.
    std::unique_ptr<std::recursive_mutex> fLock;
};
