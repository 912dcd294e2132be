-- The demo drum instrument's instance script: selects the kit's pieces and binds the
-- host's parameters to the rows of the graph that AudioBoot.lua builds. Everything here is
-- relation specs: no change hooks, so no Lua runs when a parameter moves.

local samplerPrefix = "Drums_"

-- Host-facing name of each kit piece and its slot in the sampler's set-up. Toms count from
-- the highest, as drummers number them.
local pieces = {
    { name = "Kick", slot = "Kick" },
    { name = "Snare", slot = "Snare" },
    { name = "HiHat", slot = "HiHat" },
    { name = "Tom 1", slot = "TomHigh" },
    { name = "Tom 2", slot = "TomMid" },
    { name = "Tom 3", slot = "TomLow" },
    { name = "Crash", slot = "Crash" },
    { name = "Ride", slot = "Ride" },
}

-- The stroke kinds whose kit piece a slot plays, as the kit table names its columns.
local selectionKinds = {
    KPSelection = true,
    ReleaseKPSelection = true,
    PedalDownKPSelection = true,
    NoisesKPSelection = true,
}

-- Writes a row, creating it when it does not exist yet (the sampler made later keeps it).
local function put(name, value)
    create(name, value)
    m[name] = value
end

-- kit.txt: a header (Slot and the stroke kinds), then one row per slot with the kit-piece id
-- of each kind (0: none).
local kitPack = "DemoKit-wav.tarnbox"

local function selectKitPieces()
    -- The kit's tables come in its pack, which the install puts beside these scripts.
    if not resourceExists("app", "kit.txt", true) then
        -- A pack that is there but cannot be read (cut short, damaged) is named by the read's error.
        local _, err = pcall(getTextResource, "app", "kit.txt", true)
        throw(tostring(err):match("the content pack .*") or
              ("the kit pack " .. kitPack .. " is missing (" .. cpp:getFullPath("app", kitPack, false) ..
               " holds the kit's kit.txt)"))
    end
    local kit = INCLUDE("TabTables.lua").sections(getTextResource("app", "kit.txt", true))[1]
    if kit.header == nil then
        throw("kit.txt has no kit-piece table")
    end
    for _, cells in ipairs(kit.rows) do
        if cells[1] ~= "" then
            for column = 2, #kit.header do
                local kind = kit.header[column]
                if selectionKinds[kind] then
                    put(samplerPrefix .. cells[1] .. "_" .. kind, tonumber(cells[column]) or 0)
                end
            end
        end
    end
end

-- Volume and mute of a piece go to its sampler slot, whose level uses the same curve as the
-- host's "sdb" readout; its pan sets the two gains of its close microphone's panner. The
-- pair volumes and the master are gains of the mix.
local function bindParameters()
    local spec = {}
    for _, piece in ipairs(pieces) do
        local slotBase = samplerPrefix .. piece.slot .. "_"
        put(slotBase .. "Level", m[piece.name .. " Volume"])
        put(slotBase .. "Mute", m[piece.name .. " Mute"])
        put("Pan_" .. piece.slot .. "_L", 1)
        put("Pan_" .. piece.slot .. "_R", 1)
        spec[#spec + 1] = syncCopy(piece.name .. " Volume", slotBase .. "Level", true)
        spec[#spec + 1] = syncCopy(piece.name .. " Mute", slotBase .. "Mute", true)
        spec[#spec + 1] = syncTriangleCrossFade(piece.name .. " Pan", "Pan_" .. piece.slot .. "_L",
                                                "Pan_" .. piece.slot .. "_R")
    end
    put("Mix_Trim", 0.5)
    for _, bus in ipairs({ { "Master Volume", "Master_Gain" }, { "Overhead Volume", "Overhead_Gain" },
                           { "Room Volume", "Room_Gain" } }) do
        put(bus[2], 1)
        spec[#spec + 1] = syncSlider2Gain(bus[1], bus[2])
    end
    -- The groove player plays along with the host's transport and tempo, looped, and passes
    -- the host's MIDI through. "Groove Play" switches both playing and following the host:
    -- a player that follows the host starts whenever the host does.
    put("Groove_HandlesMidiIn", 1)
    put("Groove_UseHostTempo", 1)
    put("Groove_Looped", 1)
    put("Groove_Play", m["Groove Play"])
    put("Groove_Synced", m["Groove Play"])
    spec[#spec + 1] = syncCopy("Groove Play", "Groove_Play", true)
    spec[#spec + 1] = syncCopy("Groove Play", "Groove_Synced", true)
    -- The snare echo: always on, fed by its send; dotted eighths in time with the host.
    put("UseHostTempoRead", 1)
    for _, row in ipairs({ { "Enable", 1 }, { "TempoSync", 1 }, { "Time", 0.1875 }, { "Level", 0.35 },
                           { "PingPong", 0.8 }, { "Filter_Hi", 0.75 }, { "Filter_Lo", 0.25 } }) do
        put("SnareEcho_" .. row[1], row[2])
    end
    put("OverheadWidth_Width", m["Overhead Width"])
    spec[#spec + 1] = syncCopy("Overhead Width", "OverheadWidth_Width", true)
    -- The hi-hat's openness: the level (a gain row of the kit's key map, 0.5 = 0 dB) at which
    -- closed strokes layer in the half-open one; 0 leaves the closed hi-hat as recorded.
    put("HiHatOpenness", m["HiHat Openness"] * 0.5)
    spec[#spec + 1] = syncFromTo("HiHat Openness", 0, 1, "HiHatOpenness", 0, 0.5)
    createSyncSpecParam("DemoRelations")
    syncCommit("DemoRelations", spec, true)
end

-- General MIDI and e-kit notes -> entries of "EKitMap.csv" (its rows from 1; entry 0 is never
-- selected), which give the instrument's notes. The closed hi-hat (42) and the e-kit's hi-hat
-- edge (22) go to the hi-hat's openness notes, which the pedal (controller 4) opens. E-kits send
-- the pedal as 0 up (open) to 127 pressed (closed): the map turns it round into the instrument's
-- openness (0 closed), so a file that sends no pedal at all plays closed.
local function mapEKit()
    local entries = {
        [36] = 1, [38] = 2, [40] = 3, [37] = 4, [42] = 5, [22] = 6, [46] = 7, [26] = 7, [44] = 8,
        [48] = 9, [50] = 9, [45] = 10, [47] = 10, [43] = 11, [41] = 11, [58] = 11,
        [49] = 12, [57] = 12, [55] = 13, [51] = 14, [59] = 15, [53] = 16,
    }
    for note, entry in pairs(entries) do
        put(string.format("EKit_MAP_KeyMap_%03d", note), entry)
    end
    put("EKit_MAP_CCHihat_ReverseInput", 1)
    put("EKit_MAP_Internal_NoProcessing", 0)
end

selectKitPieces()
bindParameters()
mapEKit()
