#pragma once
// A compressed sample file as a sample source, opened and read the way the engine does: a
// first job for cluster 0 (served by the ".pre" companion when there is one), reads before
// anything is loaded (the audio thread loads the cluster itself), reads of a cluster that
// another thread is loading (decoded straight from the file), everything loaded, reads
// across both ends, an unload and a second opening.
#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "AEQespSample.h"
#include "FuzzSupport.h"
#include "samples/SampleTestUtils.h"

namespace fuzz {

inline void readAt(iAESampleDataSupplier& source, int offset, int count) {
    std::vector<float> left(static_cast<size_t>(count)), right(left.size());
    (void)source.ReadStereo(offset, count, left.data(), right.data());
    (void)source.getLevelAt(offset);
    (void)source.isRangeLoaded(offset, count);
}

// Reads around the interesting positions of a source of `frames` frames.
inline void readAround(iAESampleDataSupplier& source, int frames) {
    const int offsets[] = {-5000, -64, -1, 0, 1, 63, 2047, 2048,
                           frames - 2049, frames - 64, frames - 1, frames, frames + 70};
    for (int offset : offsets)
        for (int count : {1, 100, 2048})
            readAt(source, offset, count);
}

inline void useQespSample(std::vector<uint8_t> main, const std::vector<uint8_t>* companion) {
    auto catalog = std::make_shared<sampletest::MemoryCatalog>();
    sSampleFileRecord record;
    record.baseName = "hit";
    record.mainEntry = sResourceEntryRef(catalog, catalog->add("hit.qesp", std::move(main)));
    record.mainLocationKey = 1000;
    if (companion) {
        record.companionEntry = sResourceEntryRef(catalog, catalog->add("hit.pre", *companion));
        record.companionLocationKey = 7;
    }
    sampletest::RecordingManager manager;
    std::unique_ptr<iAESampleDataSupplier> source;
    try {
        source = openSample(&manager, record);
    } catch (const std::exception&) {
        return;
    }
    auto* qesp = dynamic_cast<cAEQespSample*>(source.get());
    if (!qesp)
        return;
    qesp->addUsers(1);
    sSampleLoadJob first;
    first.priority = kSampleLoadPriorityUrgent;
    first.sample = qesp;
    first.firstCluster = 0;
    first.clusterCount = 1;
    try {
        qesp->serviceLoadRequest(first, 0);
    } catch (const std::exception&) {
        return;  // a damaged file fails at open
    }
    cQespSampleData* data = qesp->getData();
    if (!data)
        return;
    const int frames = qesp->getLength();
    const int clusters = data->getClusterCount();
    (void)qesp->getPeakPosition();
    (void)qesp->isMono();
    (void)qesp->getSampleRate();

    // The last cluster as the audio thread sees it while another thread loads it, then
    // while nobody does (it loads it itself).
    if (clusters > 1) {
        const int last = clusters - 1;
        data->clusterState(last).store(kQespClusterLoading);
        readAt(*qesp, last * kQespFramesPerCluster, 2048);
        readAt(*qesp, last * kQespFramesPerCluster + 100, 10);
        data->clusterState(last).store(kQespClusterNotRequested);
    }
    readAround(*qesp, frames);

    qesp->requestRange(3, -100, 5000);
    qesp->requestRange(1, 0, -1);
    try {
        manager.serveAll();
    } catch (const std::exception&) {
        manager.jobs.clear();  // a cluster that cannot be read stays unloaded
    }
    readAround(*qesp, frames);
    for (int c = 0; c < std::min(clusters, 4); ++c)
        readAt(*qesp, c * kQespFramesPerCluster, kQespFramesPerCluster);

    // Unloaded when the last user leaves, opened again by the next job.
    qesp->addUsers(-1);
    if (!manager.releases.empty())
        qesp->unload(manager.releases.back().second);
    qesp->addUsers(1);
    try {
        qesp->serviceLoadRequest(first, 0);
    } catch (const std::exception&) {
        return;
    }
    readAt(*qesp, -1, 64);
    readAt(*qesp, 0, 64);
    qesp->addUsers(-1);
}

}  // namespace fuzz
