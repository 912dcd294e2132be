#include "BeatDBScan.h"

void buildBeatDB(const std::shared_ptr<Model::iStore>&, const std::string&, cBeatsDB&, const std::string&, bool) {}

void loadKeyMapResource(const cCSVTable&, const std::string&, cMidiFile&, tKeyMapMappings&,
                        const std::shared_ptr<Model::iStore>&, tKeyMapExistence&) {}
