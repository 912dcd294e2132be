// A packet handler bound to a worker (the packet dispatcher): calls the worker's
// (identifier, packet) operation when set, else its packet-only one.
#pragma once

#include "AAX_CPacketDispatcher.h"

// The worker is held by plain pointer and is not deleted here, so it must outlive the handler and
// its clones, which point at the same worker.
template <class Worker>
class AAX_CPacketHandler : public AAX_IPacketHandler {
public:
    using PacketOperation = AAX_Result (Worker::*)(AAX_CPacket&);
    using ParameterPacketOperation = AAX_Result (Worker::*)(const char*, AAX_CPacket&);

    AAX_CPacketHandler(Worker* worker, PacketOperation packetOperation, ParameterPacketOperation parameterPacketOperation = nullptr)
        : fWorker(worker), fPacketOperation(packetOperation), fParameterPacketOperation(parameterPacketOperation)
    {
    }
    // Passes a null packet-only operation on, so CallHandler has just the identifier form to try.
    AAX_CPacketHandler(Worker* worker, ParameterPacketOperation parameterPacketOperation)
        : AAX_CPacketHandler(worker, nullptr, parameterPacketOperation)
    {
    }

    AAX_CPacketHandler* Clone() const override { return new AAX_CPacketHandler(*this); }

    AAX_Result CallHandler(const char* identifier, AAX_CPacket& packet) const override
    {
        // Tested first, so when both operations are set the packet-only one is not called.
        if (fWorker && fParameterPacketOperation)
            return (fWorker->*fParameterPacketOperation)(identifier, packet);
        if (fWorker && fPacketOperation)
            return (fWorker->*fPacketOperation)(packet);
        // Reached with a null worker or with both operations null; the packet is then left
        // untouched.
        return AAX_ERROR_NULL_OBJECT;
    }

private:
    Worker* fWorker;
    PacketOperation fPacketOperation;
    ParameterPacketOperation fParameterPacketOperation;
};
