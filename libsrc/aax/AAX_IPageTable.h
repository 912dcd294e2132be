// A host page table. The plug-in keeps the host's tables as they are, so it needs none of
// their operations by name.
#pragma once

class AAX_IPageTable {
public:
    virtual ~AAX_IPageTable() = default;
};
