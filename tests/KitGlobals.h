#pragma once
// Real process globals over one kit, as installed content: a temporary domain tree with the kit
// folder or content pack as the domain "kit", and the stacks loaded from it.
#include <filesystem>
#include <memory>
#include <string>

#include "TempHome.h"
#include "globals/GlobalsTestSupport.h"

namespace kitglobals {

class cKitGlobals {
public:
    // kit: a folder, or a pack file that the domain opens as a pack.
    explicit cKitGlobals(const std::string& kit) {
        std::string path = kit;
        if (std::filesystem::is_directory(path) && path.back() != '/')
            path += '/';
        fFolders.addDomain("kit", path);
        fGlobals = fFolders.makeGlobals();
        fGlobals->loadStacks({"kit"});
    }
    cKitGlobals(const cKitGlobals&) = delete;
    cKitGlobals& operator=(const cKitGlobals&) = delete;

    const std::shared_ptr<cPelmorGlobals>& globals() const { return fGlobals; }
    cPelmorGlobals* operator->() const { return fGlobals.get(); }
    // A text file of the kit, found by name wherever it lies.
    std::string text(const std::string& name) const {
        std::string out;
        fGlobals->getTextResource("kit", name, true, out);
        return out;
    }

private:
    globalstest::cGlobalsFolders fFolders;
    // Declared after the folders: gone before them.
    std::shared_ptr<cPelmorGlobals> fGlobals;
};

}  // namespace kitglobals
