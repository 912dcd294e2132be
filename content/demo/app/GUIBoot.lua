-- The demo drum instrument's window: kit pads that play the pieces through the instrument's
-- MIDI path and light while they sound, a mixer bound to the host parameters, the mix
-- effects, and a groove browser over the library ("MidiDb.csv") that loads the chosen groove
-- into the groove player, which plays in time with the host.
--
-- Everything is drawn as a draw spec (no bitmaps of its own: the window draws "gen_back"
-- under it when the app has one). draw() only emits what meets the clip rectangle, and every
-- change asks for a repaint of just the control it moved.

cpp:proc("scanAndManageSamples", {"app"})

local W, H = 800, 500

-- ---- Colours ----
local cBack = 0x1E2125
local cPanel = 0x2A2E34
local cPanelEdge = 0x3A3F46
local cText = 0xD8DCE0
local cDim = 0x8A9099
local cAccent = 0xE8872A
local cPad = 0x363B42
local cPadEdge = 0x4A5058
local cTrack = 0x15171A
local cSelect = 0x3D4A5C
local cMute = 0xE05A3A
local cPlay = 0x4CC36B

-- ---- Small helpers ----

local function clamp(v, lo, hi)
    if v ~= v then
        return lo
    end
    if v < lo then
        return lo
    end
    if v > hi then
        return hi
    end
    return v
end

local function exists(name)
    return objectExists(name) and true or false
end

-- A row's value as a number (0 for a missing row or a text).
local function num(name)
    if not exists(name) then
        return 0
    end
    local v = tonumber(m[name])
    if v == nil or v ~= v then
        return 0
    end
    return v
end

local function text(name)
    if not exists(name) then
        return ""
    end
    return tostring(m[name])
end

local function inside(r, x, y)
    return r ~= nil and x >= r.x and x < r.x + r.w and y >= r.y and y < r.y + r.h
end

local function rect(x, y, w, h)
    return { x = x, y = y, w = w, h = h }
end

local function repaint(r)
    if r ~= nil then
        cpp:proc("wantRepaint", r.x - 1, r.y - 1, r.w + 2, r.h + 2)
    end
end

local function formatted(name)
    local ok, t = pcall(cpp.proc, cpp, "scaleAndFormatValue", name)
    if ok and type(t) == "string" then
        -- Silence reads as the host shows it.
        return t == "-oo dB" and "-inf" or t
    end
    return ""
end

-- Peak level (linear) to 0..1 over -60..+6 dB.
local function meterPos(peak)
    if peak == nil or peak ~= peak or peak <= 0.001 then
        return 0
    end
    local db = 20 * math.log10(peak)
    return clamp((db + 60) / 66, 0, 1)
end

-- ---- The kit: pieces from "kit.txt", notes from the sampler's key map ----

-- Host parameter name of each slot of the demo kit (toms count from the highest).
local hostNames = {
    Kick = "Kick", Snare = "Snare", HiHat = "HiHat", TomHigh = "Tom 1", TomMid = "Tom 2",
    TomLow = "Tom 3", Crash = "Crash", Ride = "Ride",
}

local tabTables = INCLUDE("TabTables.lua")

local function readKitSlots()
    local ok, t = pcall(getTextResource, "app", "kit.txt", true)
    local slots = {}
    if not ok or type(t) ~= "string" then
        trace("GUIBoot: no kit.txt, the kit view stays empty")
        return slots
    end
    for _, cells in ipairs(tabTables.sections(t)[1].rows) do
        if cells[1] ~= "" then
            slots[#slots + 1] = cells[1]
        end
    end
    return slots
end

-- The note that plays each slot (the sampler's key map, its third section): its first plain
-- hit, else a closed stroke, else any.
local function readSlotNotes()
    local notes = {}
    local ok, t = pcall(getTextResource, "app", "Sampler.txt", true)
    if not ok or type(t) ~= "string" then
        return notes
    end
    local keyMap = tabTables.sections(t)[3]
    if keyMap == nil then
        return notes
    end
    local rank = { hit = 1, cls = 2 }
    local best = {}
    for _, cells in ipairs(keyMap.rows) do
        local note, slot, stroke = tonumber(cells[1]), cells[2], cells[3] or ""
        if note ~= nil and note >= 0 and note <= 127 and slot ~= nil and slot ~= "" then
            local r = rank[stroke] or 3
            if best[slot] == nil or r < best[slot] then
                best[slot] = r
                notes[slot] = note
            end
        end
    end
    return notes
end

local pieces = {}
do
    local notes = readSlotNotes()
    for _, slot in ipairs(readKitSlots()) do
        local host = hostNames[slot] or slot
        local piece = { slot = slot, host = host, note = notes[slot] }
        if exists(host .. " Volume") then
            piece.volume = host .. " Volume"
        end
        if exists(host .. " Pan") then
            piece.pan = host .. " Pan"
        end
        if exists(host .. " Mute") then
            piece.mute = host .. " Mute"
        end
        local meter = "Meter" .. string.gsub(host, " ", "")
        if exists(meter .. "_MeasuredPeakL") then
            piece.meter = meter
        end
        pieces[#pieces + 1] = piece
    end
end

-- Where the pads send their notes: the groove player plays what is injected at its next
-- batch, after the e-kit map, so the notes are the sampler's own.
local injectRow = "Groove_EventsInjected"
local canPlay = exists(injectRow)

-- ---- Layout ----

local topBar = rect(0, 0, W, 32)
local kitPanel = rect(8, 40, 384, 222)
local browserPanel = rect(400, 40, 392, 222)
local mixerPanel = rect(8, 270, 784, 222)
local fxArea = rect(644, 278, 140, 206)
local playButton = rect(452, 7, 64, 18)

GuiLayout = { pads = {}, faders = {}, meters = {}, knobs = {}, mutes = {}, strips = {}, fx = {} }

-- Pads: up to four a row, two rows for the demo kit; more pieces make smaller pads.
do
    local n = #pieces
    local area = rect(kitPanel.x + 8, kitPanel.y + 22, kitPanel.w - 16, kitPanel.h - 30)
    local cols, rows
    if n <= 4 then
        cols, rows = math.max(n, 1), 1
    elseif n <= 8 then
        cols, rows = 4, 2
    else
        rows = 3
        cols = math.ceil(n / rows)
    end
    local gap = 8
    local pw = math.floor((area.w - (cols - 1) * gap) / cols)
    local ph = math.floor((area.h - (rows - 1) * gap) / rows)
    for i, piece in ipairs(pieces) do
        local c = (i - 1) % cols
        local r = math.floor((i - 1) / cols)
        piece.pad = rect(area.x + c * (pw + gap), area.y + r * (ph + gap), pw, ph)
        GuiLayout.pads[i] = { name = piece.slot, x = piece.pad.x, y = piece.pad.y, w = pw, h = ph }
    end
end

-- Mixer strips: one per piece, then the overhead and room pairs and the master.
local strips = {}
for _, piece in ipairs(pieces) do
    strips[#strips + 1] = { label = piece.host, volume = piece.volume, pan = piece.pan, mute = piece.mute,
                            meter = piece.meter, piece = piece }
end
for _, bus in ipairs({ { "OH", "Overhead Volume", "MeterOverhead" }, { "Room", "Room Volume", "MeterRoom" },
                       { "Master", "Master Volume", "MeterMix" } }) do
    strips[#strips + 1] = { label = bus[1], volume = exists(bus[2]) and bus[2] or nil,
                            meter = exists(bus[3] .. "_MeasuredPeakL") and bus[3] or nil, bus = true,
                            master = bus[1] == "Master" }
end
do
    local left = mixerPanel.x + 8
    local avail = fxArea.x - 8 - left
    local sw = math.min(56, math.floor(avail / math.max(#strips, 1)))
    for i, s in ipairs(strips) do
        local x = left + (i - 1) * sw
        s.rect = rect(x, mixerPanel.y + 4, sw - 2, mixerPanel.h - 8)
        local cx = x + math.floor((sw - 2) / 2)
        s.cx = cx
        s.panRect = rect(cx - 13, mixerPanel.y + 22, 26, 26)
        s.muteRect = rect(x + 4, mixerPanel.y + 52, sw - 10, 14)
        s.faderRect = rect(x + 2, mixerPanel.y + 74, sw - 6, 118)
        s.trackTop = s.faderRect.y + 6
        s.trackLength = s.faderRect.h - 12
        s.valueRect = rect(x, mixerPanel.y + 196, sw - 2, 14)
        s.meterRect = rect(cx + 6, s.faderRect.y + 2, 7, s.faderRect.h - 4)
        GuiLayout.strips[i] = { name = s.label, x = s.rect.x, y = s.rect.y, w = s.rect.w, h = s.rect.h }
        if s.volume then
            GuiLayout.faders[s.volume] = s.faderRect
        end
        if s.pan then
            GuiLayout.knobs[s.pan] = s.panRect
        end
        if s.mute then
            GuiLayout.mutes[s.mute] = s.muteRect
        end
        if s.meter then
            GuiLayout.meters[s.meter] = s.meterRect
        end
    end
end

-- The mix effects, two knobs a row.
local effects = {}
for _, fx in ipairs({ { "Snare Echo", "Echo" }, { "Overhead Width", "OH Width" }, { "Room Reverb", "Reverb" },
                      { "Mix Compressor", "Comp" }, { "Mix Low Cut", "Low Cut" }, { "Mix Limiter", "Limiter" } }) do
    if exists(fx[1]) then
        effects[#effects + 1] = { param = fx[1], label = fx[2] }
    end
end
for i, fx in ipairs(effects) do
    local c = (i - 1) % 2
    local r = math.floor((i - 1) / 2)
    fx.rect = rect(fxArea.x + c * 70, fxArea.y + 14 + r * 64, 70, 62)
    fx.cx = fx.rect.x + 35
    fx.cy = fx.rect.y + 30
    fx.knobRect = rect(fx.cx - 17, fx.cy - 17, 34, 34)
    GuiLayout.knobs[fx.param] = fx.knobRect
    GuiLayout.fx[i] = { name = fx.param, x = fx.rect.x, y = fx.rect.y, w = fx.rect.w, h = fx.rect.h }
end
GuiLayout.play = playButton
GuiLayout.browser = browserPanel

-- ---- The groove browser ----

local browser = {
    prefix = "Browser_",
    families = {},       -- { group, id, category, tempo, feel }
    variants = {},       -- of the selected family: { id, label }
    categories = {},
    category = "All",
    beats = true,
    fills = true,
    nearTempo = false,
    scroll = 0,
    selectedGroup = nil,
    rows = 7,
}
browser.chipsRect = rect(browserPanel.x + 8, browserPanel.y + 20, browserPanel.w - 16, 16)
browser.listRect = rect(browserPanel.x + 8, browserPanel.y + 54, browserPanel.w - 16, 7 * 16)
browser.variantsRect = rect(browserPanel.x + 8, browserPanel.y + 172, browserPanel.w - 16, 18)
browser.statusRect = rect(browserPanel.x + 8, browserPanel.y + 196, browserPanel.w - 16, 20)
GuiLayout.grooveList = browser.listRect
GuiLayout.variants = browser.variantsRect
GuiLayout.grooveRows = {}
GuiLayout.variantChips = {}
GuiLayout.chips = {}

local libraryOk = pcall(cpp.proc, cpp, "parseBeatCsvs")
if not libraryOk then
    trace("GUIBoot: the groove library could not be read")
end

local function evalList(rowName)
    local t = text(rowName)
    if t == "" then
        return {}
    end
    local chunk = loadstring("return " .. t)
    if chunk == nil then
        return {}
    end
    setfenv(chunk, {})
    local ok, list = pcall(chunk)
    if ok and type(list) == "table" then
        return list
    end
    return {}
end

local variantOrder = { Intro = 1, Verse = 2, Chorus = 3, ["Fill 1"] = 4, ["Fill 2"] = 5, Ending = 6 }

local function beatInfo(id)
    local ok, info = pcall(cpp.proc, cpp, "getBeatFromDB", id)
    if ok and type(info) == "table" then
        return info
    end
    return nil
end

local function feelOf(info)
    if info == nil or type(info.Swing) ~= "number" then
        return ""
    end
    return info.Swing > 0.55 and "Swing" or "Straight"
end

-- Runs the weighted beats query with the browser's filters and reads its answer.
local function runQuery()
    local p = browser.prefix
    local function put(name, value)
        create(p .. name, value)
        m[p .. name] = value
    end
    put("Wanted_Library", "All")
    put("Wanted_Category", browser.category)
    put("Wanted_TimeSign", "All")
    put("Wanted_Beats", browser.beats and 1 or 0)
    put("Wanted_Fills", browser.fills and 1 or 0)
    put("Wanted_GridEnable", 0)
    put("Wanted_Swing", "Any")
    put("Wanted_Text", "")
    put("Wanted_NearHostTempo", browser.nearTempo and 15 or 0)
    browser.families = {}
    if not libraryOk then
        return
    end
    if not pcall(cpp.proc, cpp, "doBeatsDBQuery", p) then
        return
    end
    for _, e in ipairs(evalList(p .. "List_Entries")) do
        local id = tonumber(e[2])
        if type(e[1]) == "string" and id ~= nil then
            local info = beatInfo(id)
            browser.families[#browser.families + 1] = {
                group = e[1], id = id, category = tostring(e[3] or ""), tempo = tostring(e[4] or ""),
                feel = feelOf(info),
            }
        end
    end
    browser.scroll = clamp(browser.scroll, 0, math.max(0, #browser.families - browser.rows))
end

local function readVariants(id)
    browser.variants = {}
    if id == nil or not pcall(cpp.proc, cpp, "getBeatVariants", browser.prefix, id) then
        return
    end
    for _, e in ipairs(evalList(browser.prefix .. "ListVariants_Entries")) do
        local vid = tonumber(e[1])
        if vid ~= nil then
            browser.variants[#browser.variants + 1] = { id = vid, label = tostring(e[2] or "") }
        end
    end
    table.sort(browser.variants, function(a, b)
        local ra, rb = variantOrder[a.label] or 99, variantOrder[b.label] or 99
        if ra ~= rb then
            return ra < rb
        end
        return a.label < b.label
    end)
end

-- The chosen groove is kept by file name in the state ("GrooveFile"); the player's own rows
-- are not, so it is loaded again whenever that row changes (a restore included).
local chosen = { file = "", id = nil, group = "", variant = "", tempo = 0, sign = "" }

-- No groove (or one the library lacks): the player's slot is emptied, so that it plays nothing
-- rather than an earlier choice.
local function emptyPlayerSlot()
    if exists("Groove_Events_1") then
        m["Groove_Events_1"] = ""
    end
end

local function loadChosenGroove()
    chosen.file = text("GrooveFile")
    chosen.id = nil
    chosen.group, chosen.variant, chosen.tempo, chosen.sign = "", "", 0, ""
    if chosen.file == "" or not libraryOk then
        emptyPlayerSlot()
        return
    end
    local ok, id = pcall(cpp.proc, cpp, "getBeatIdFromFileName", chosen.file)
    if not ok or type(id) ~= "number" then
        trace("GUIBoot: the chosen groove is not in the library: " .. chosen.file)
        emptyPlayerSlot()
        return
    end
    local loaded, sign, tempo = pcall(cpp.proc, cpp, "setDbMidiFile", id, "Groove", 1)
    if not loaded then
        trace("GUIBoot: the chosen groove could not be loaded: " .. chosen.file)
        emptyPlayerSlot()
        return
    end
    chosen.id = id
    chosen.sign = type(sign) == "string" and sign or ""
    chosen.tempo = type(tempo) == "number" and tempo or 0
    local info = beatInfo(id)
    if info ~= nil then
        chosen.group = tostring(info.Group or "")
        chosen.variant = tostring(info.Variant or "")
        -- The browser shows the family of what the player holds (a restore may change it).
        if browser.selectedGroup ~= chosen.group then
            browser.selectedGroup = chosen.group
            readVariants(id)
        end
    end
end

local function chooseGroove(id)
    local ok, file = pcall(cpp.proc, cpp, "getBeatFileName", id)
    if ok and type(file) == "string" and file ~= "" and exists("GrooveFile") then
        m.GrooveFile = file
        -- The change hook loads it; a choice of the same file again reloads it here.
        if chosen.file == file then
            loadChosenGroove()
        end
    end
end

runQuery()
do
    local ok, cats = pcall(cpp.proc, cpp, "getBeatsDBCategories")
    browser.categories = { "All" }
    if ok and type(cats) == "table" then
        for _, c in ipairs(cats) do
            local name = type(c) == "table" and c[1] or c
            if type(name) == "string" and name ~= "" then
                browser.categories[#browser.categories + 1] = name
            end
        end
    end
end
if exists("GrooveFile") then
    loadChosenGroove()
end

-- ---- The draw spec ----

local P = {}
local N = 0
local cx1, cy1, cx2, cy2 = 0, 0, W, H

local function visible(x, y, w, h)
    return x < cx2 and x + w > cx1 and y < cy2 and y + h > cy1
end

local function put9(a, b, c, d, e, f, g, h, i)
    P[N + 1], P[N + 2], P[N + 3], P[N + 4], P[N + 5], P[N + 6], P[N + 7], P[N + 8], P[N + 9] =
        a, b, c, d, e, f, g, h, i
    N = N + 9
end

local function fill(x, y, w, h, colour, alpha)
    put9(1002, x, y, w, h, colour, alpha or 1, 0, 0)
end

local function frame(x, y, w, h, colour, thickness, alpha)
    put9(1003, x, y, w, h, colour, thickness or 1, alpha or 1, 0)
end

local function ellipse(cx, cy, rx, ry, colour, alpha, thickness)
    put9(1006, cx, cy, rx, ry, colour, alpha or 1, thickness or -1, 0)
end

local function ring(cx, cy, r, a0, a1, colour, alpha, thickness)
    put9(1011, cx, cy, r, a0, a1, colour, alpha or 1, thickness or 2)
end

local function line(x0, y0, x1, y1, colour, width, alpha)
    put9(1004, x0, y0, x1, y1, colour, alpha or 1, 2, width or 1)
end

-- align: 0 left, 1 centre, 2 right
local function label(x, y, w, h, s, colour, align, alpha)
    local k = #s
    P[N + 1], P[N + 2], P[N + 3], P[N + 4], P[N + 5], P[N + 6] = 1001, x, y, w, h, -1
    P[N + 7], P[N + 8], P[N + 9], P[N + 10], P[N + 11] = colour, alpha or 1, align or 0, 1, k
    N = N + 11
    for i = 1, k do
        P[N + i] = string.byte(s, i)
    end
    N = N + k
end

-- A panel with a header text.
local function panel(r, title)
    if not visible(r.x, r.y, r.w, r.h) then
        return
    end
    fill(r.x, r.y, r.w, r.h, cPanel, 0.82)
    frame(r.x, r.y, r.w, r.h, cPanelEdge, 1)
    if title then
        label(r.x + 8, r.y + 3, 200, 14, title, cDim, 0)
    end
end

-- A rectangle with cut corners (a cheap rounded look that stays sharp at any scale).
local function chamfer(x, y, w, h, c, colour, alpha)
    P[N + 1], P[N + 2], P[N + 3], P[N + 4], P[N + 5] = 1005, x + c, y, x + w - c, y
    P[N + 6], P[N + 7], P[N + 8], P[N + 9] = colour, alpha or 1, 8, 0
    P[N + 10], P[N + 11], P[N + 12], P[N + 13] = x + w, y + c, x + w, y + h - c
    P[N + 14], P[N + 15], P[N + 16], P[N + 17] = x + w - c, y + h, x + c, y + h
    P[N + 18], P[N + 19], P[N + 20], P[N + 21] = x, y + h - c, x, y + c
    N = N + 21
end

-- ---- Live values the idle tick follows ----

local live = { meters = {}, pressed = {}, position = -1, playing = -1, armed = -1 }

local function meterRowIds(meter)
    return nameToId(meter .. "_MeasuredPeakL"), nameToId(meter .. "_MeasuredPeakR")
end
for _, s in ipairs(strips) do
    if s.meter then
        s.rowL, s.rowR = meterRowIds(s.meter)
        live.meters[s.meter] = { 0, 0 }
    end
end

local function meterLevel(meter)
    local v = live.meters[meter]
    if v == nil then
        return 0, 0
    end
    return v[1], v[2]
end

-- ---- Drawing the parts ----

local function drawTopBar()
    if not visible(topBar.x, topBar.y, topBar.w, topBar.h) then
        return
    end
    fill(0, 0, W, 32, 0x16181B, 0.9)
    line(0, 31.5, W, 31.5, cPanelEdge, 1)
    label(12, 9, 120, 14, "PELMOR", cAccent, 0)
    label(62, 9, 160, 14, "Demo Kit", cText, 0)
    -- Transport: the player follows the host; the button arms it.
    local on = num("Groove Play") > 0.5
    local hostPlaying = num("HostIsPlaying") > 0.5
    local b = playButton
    chamfer(b.x, b.y, b.w, b.h, 3, on and cPlay or cPad, on and 0.9 or 1)
    if on then
        put9(1005, b.x + 9, b.y + 5, b.x + 9, b.y + 13, 0x102010, 1, 3, 0)
        P[N + 1], P[N + 2] = b.x + 16, b.y + 9
        N = N + 2
    else
        put9(1005, b.x + 9, b.y + 5, b.x + 9, b.y + 13, cText, 1, 3, 0)
        P[N + 1], P[N + 2] = b.x + 16, b.y + 9
        N = N + 2
    end
    label(b.x + 20, b.y + 2, b.w - 22, 14, on and (hostPlaying and "Playing" or "On") or "Play",
          on and 0x102010 or cText, 0)
    local status
    if not on then
        status = "Groove player off"
    elseif hostPlaying then
        status = "In time with the host"
    else
        status = "Waiting for the host to play"
    end
    label(b.x + b.w + 10, 9, 170, 14, status, cDim, 0)
    -- Bar and beat of the player.
    local ppq = num("Groove_SequencerPPQ")
    if ppq <= 0 then
        ppq = 1920
    end
    local beatsPerBar = 4
    local sign = chosen.sign
    local n = tonumber(string.match(sign or "", "^(%d+)/"))
    if n ~= nil and n > 0 then
        beatsPerBar = n
    end
    local pos = math.max(0, num("Groove_Position"))
    local beats = math.floor(pos / ppq)
    local bar = math.floor(beats / beatsPerBar) + 1
    local beat = beats % beatsPerBar + 1
    local where = (on and hostPlaying and chosen.id ~= nil) and string.format("Bar %d.%d", bar, beat) or "Bar -.-"
    label(700, 9, 90, 14, where, on and cText or cDim, 2)
end

local function drawPad(piece)
    local r = piece.pad
    if not visible(r.x, r.y, r.w, r.h) then
        return
    end
    local level = 0
    if piece.meter then
        local l, rr = meterLevel(piece.meter)
        level = meterPos(math.max(l, rr))
    end
    if live.pressed[piece.slot] then
        level = math.max(level, 0.85)
    end
    chamfer(r.x, r.y, r.w, r.h, 6, cPadEdge, 1)
    chamfer(r.x + 1, r.y + 1, r.w - 2, r.h - 2, 5, cPad, 1)
    -- The drum head: lit by the piece's level.
    local hx, hy = r.x + r.w / 2, r.y + r.h / 2 + 4
    local rad = math.max(4, math.min(r.w, r.h - 20) / 2 - 8)
    ellipse(hx, hy, rad, rad, 0x24282D, 1, -1)
    if level > 0.02 then
        ellipse(hx, hy, rad, rad, cAccent, 0.25 + 0.75 * level, -1)
    end
    ellipse(hx, hy, rad, rad, level > 0.02 and 0xFFC080 or 0x5A6068, 1, 1.5)
    label(r.x + 4, r.y + 3, r.w - 8, 14, piece.slot, level > 0.5 and 0xFFFFFF or cText, 1)
    if piece.note == nil then
        label(r.x + 4, r.y + r.h - 15, r.w - 8, 14, "no note", cDim, 1)
    elseif piece.host ~= piece.slot then
        -- The mixer and the host know the piece by this name.
        label(r.x + 4, r.y + r.h - 15, r.w - 8, 14, piece.host, cDim, 1)
    end
end

local function drawKit()
    panel(kitPanel, "KIT")
    if #pieces == 0 then
        if visible(kitPanel.x, kitPanel.y, kitPanel.w, kitPanel.h) then
            label(kitPanel.x, kitPanel.y + 100, kitPanel.w, 14, "No kit pieces found (kit.txt)", cDim, 1)
        end
        return
    end
    if visible(kitPanel.x, kitPanel.y, kitPanel.w, 20) then
        label(kitPanel.x + 100, kitPanel.y + 3, kitPanel.w - 108, 14, "click: play   higher on the pad: louder", cDim, 2)
    end
    for _, piece in ipairs(pieces) do
        drawPad(piece)
    end
end

-- Knob angles: -135 .. +135 degrees from the top.
local function drawKnob(cx, cy, radius, value, bipolar, colour)
    value = clamp(value, 0, 1)
    ellipse(cx, cy, radius, radius, 0x1A1D21, 1, -1)
    ring(cx, cy, radius + 3, -135, 135, 0x3A3F46, 1, 3)
    local a = -135 + 270 * value
    if bipolar then
        if a >= 0 then
            ring(cx, cy, radius + 3, 0, a, colour, 1, 3)
        else
            ring(cx, cy, radius + 3, a, 0, colour, 1, 3)
        end
    elseif value > 0 then
        ring(cx, cy, radius + 3, -135, a, colour, 1, 3)
    end
    local rad = math.rad(a)
    local dx, dy = math.sin(rad), -math.cos(rad)
    line(cx + dx * radius * 0.25, cy + dy * radius * 0.25, cx + dx * (radius - 2), cy + dy * (radius - 2), cText, 2)
end

-- Pans read as the host shows them ("<30", "0", ">30"); the other texts come from the meta texts.
local function panText(v)
    if v < 0.5 then
        return string.format("<%.0f", (0.5 - v) * 200)
    elseif v > 0.5 then
        return string.format(">%.0f", (v - 0.5) * 200)
    end
    return "0"
end

local valueTexts = {}
local function valueText(name)
    local v = num(name)
    local cached = valueTexts[name]
    if cached == nil or cached[1] ~= v then
        cached = { v, string.sub(name, -4) == " Pan" and panText(v) or formatted(name) }
        valueTexts[name] = cached
    end
    return cached[2]
end

local drag = nil

local function drawStrip(s)
    local r = s.rect
    if not visible(r.x, r.y, r.w, r.h) then
        return
    end
    if s.master then
        fill(r.x, r.y, r.w, r.h, 0x323740, 0.9)
    end
    if visible(r.x, r.y, r.w, 18) then
        label(r.x, r.y + 2, r.w, 14, s.label, s.master and cAccent or cText, 1)
    end
    if s.pan and visible(s.panRect.x, s.panRect.y, s.panRect.w, s.panRect.h) then
        drawKnob(s.cx, s.panRect.y + 13, 8, num(s.pan), true, 0x7FB2E8)
    end
    if s.mute and visible(s.muteRect.x, s.muteRect.y, s.muteRect.w, s.muteRect.h) then
        local on = num(s.mute) > 0.5
        local b = s.muteRect
        chamfer(b.x, b.y, b.w, b.h, 2, on and cMute or cPad, 1)
        label(b.x, b.y, b.w, b.h, "M", on and 0xFFFFFF or cDim, 1)
    end
    local f = s.faderRect
    if not s.volume and not s.meter then
        -- A piece the host has no parameters for: nothing to move here.
        if visible(f.x, f.y, f.w, f.h) then
            label(f.x, f.y + f.h / 2 - 7, f.w, 14, "-", cDim, 1)
        end
    elseif visible(f.x, f.y, f.w, f.h) then
        -- Track, scale ticks, meter and the fader cap.
        local tx = s.cx - 6
        if s.volume then
            fill(tx - 2, s.trackTop, 4, s.trackLength, cTrack, 1)
            for k = 0, 4 do
                local ty = s.trackTop + math.floor(s.trackLength * k / 4 + 0.5)
                fill(tx - 8, ty, 3, 1, 0x5A6068, 1)
            end
        end
        if s.meter then
            local m0 = s.meterRect
            fill(m0.x, m0.y, m0.w, m0.h, cTrack, 1)
            local l, rr = meterLevel(s.meter)
            local half = math.floor(m0.w / 2)
            for side, v in ipairs({ meterPos(l), meterPos(rr) }) do
                local bh = math.floor(v * m0.h + 0.5)
                if bh > 0 then
                    local x = m0.x + (side - 1) * (half + 1)
                    local colour = v > 0.91 and 0xE04040 or (v > 0.78 and 0xE0C040 or 0x4CC36B)
                    fill(x, m0.y + m0.h - bh, half, bh, colour, 1)
                end
            end
        end
        if s.volume then
            local v = clamp(num(s.volume), 0, 1)
            local capY = s.trackTop + math.floor((1 - v) * s.trackLength + 0.5)
            local active = drag ~= nil and drag.param == s.volume
            chamfer(tx - 9, capY - 5, 18, 10, 2, active and 0xF0F0F0 or 0xB8BEC6, 1)
            fill(tx - 7, capY, 14, 1, 0x202328, 1)
        end
    end
    if visible(s.valueRect.x, s.valueRect.y, s.valueRect.w, s.valueRect.h) then
        local shown = ""
        if drag ~= nil and drag.strip == s then
            shown = valueText(drag.param)
        elseif s.volume then
            shown = valueText(s.volume)
        end
        label(s.valueRect.x, s.valueRect.y, s.valueRect.w, s.valueRect.h, shown, cDim, 1)
    end
end

local function drawMixer()
    panel(mixerPanel, nil)
    for _, s in ipairs(strips) do
        drawStrip(s)
    end
    if visible(fxArea.x, fxArea.y, fxArea.w, fxArea.h) then
        fill(fxArea.x - 4, fxArea.y - 4, 1, fxArea.h + 4, cPanelEdge, 1)
        label(fxArea.x, fxArea.y - 2, fxArea.w, 14, "MIX EFFECTS", cDim, 1)
    end
    for _, fx in ipairs(effects) do
        local r = fx.rect
        if visible(r.x, r.y, r.w, r.h) then
            drawKnob(fx.cx, fx.cy, 13, num(fx.param), false, cAccent)
            label(r.x, r.y + 2, r.w, 12, fx.label, cText, 1)
            label(r.x, r.y + 48, r.w, 12, valueText(fx.param), cDim, 1)
        end
    end
end

local function chip(r, s, on)
    chamfer(r.x, r.y, r.w, r.h, 3, on and cSelect or cPad, 1)
    if on then
        frame(r.x, r.y + r.h - 2, r.w, 2, cAccent, 1)
    end
    label(r.x, r.y + 1, r.w, r.h - 2, s, on and 0xFFFFFF or cText, 1)
end

-- Chip rectangles of the filter row, laid out once per draw (the categories are fixed).
local function filterChips()
    local chips = {}
    local x = browser.chipsRect.x
    local y = browser.chipsRect.y
    -- One chip cycles through the styles (a right click goes back).
    chips[#chips + 1] = { rect = rect(x, y, 110, 16), label = "Style: " .. browser.category, kind = "category",
                          on = browser.category ~= "All" }
    x = x + 118
    chips[#chips + 1] = { rect = rect(x, y, 46, 16), label = "Beats", kind = "beats", on = browser.beats }
    x = x + 50
    chips[#chips + 1] = { rect = rect(x, y, 40, 16), label = "Fills", kind = "fills", on = browser.fills }
    local right = browser.chipsRect.x + browser.chipsRect.w
    chips[#chips + 1] = { rect = rect(right - 76, y, 76, 16), label = "Near tempo", kind = "near",
                          on = browser.nearTempo }
    return chips
end

local function variantChips()
    local chips = {}
    local x = browser.variantsRect.x
    for _, v in ipairs(browser.variants) do
        local w = 14 + 6 * #v.label
        if x + w > browser.variantsRect.x + browser.variantsRect.w then
            break
        end
        chips[#chips + 1] = { rect = rect(x, browser.variantsRect.y, w, 16), label = v.label, id = v.id,
                              on = chosen.id == v.id }
        x = x + w + 4
    end
    return chips
end

local function drawBrowser()
    local p = browserPanel
    panel(p, "GROOVES")
    if not visible(p.x, p.y, p.w, p.h) then
        return
    end
    if not libraryOk then
        label(p.x, p.y + 100, p.w, 14, "The groove library could not be read", cDim, 1)
        return
    end
    label(p.x + 100, p.y + 3, p.w - 108, 14, string.format("%d grooves", #browser.families), cDim, 2)
    GuiLayout.chips = {}
    for i, c in ipairs(filterChips()) do
        chip(c.rect, c.label, c.on)
        GuiLayout.chips[i] = { name = c.label, x = c.rect.x, y = c.rect.y, w = c.rect.w, h = c.rect.h }
    end
    local lr = browser.listRect
    local hy = lr.y - 16
    label(lr.x + 6, hy, 150, 14, "Groove", cDim, 0)
    label(lr.x + 170, hy, 80, 14, "Style", cDim, 0)
    label(lr.x + 240, hy, 50, 14, "Tempo", cDim, 2)
    label(lr.x + 300, hy, 70, 14, "Feel", cDim, 0)
    fill(lr.x, lr.y, lr.w, lr.h, cTrack, 0.6)
    GuiLayout.grooveRows = {}
    for row = 1, browser.rows do
        local fam = browser.families[row + browser.scroll]
        if fam == nil then
            break
        end
        local y = lr.y + (row - 1) * 16
        GuiLayout.grooveRows[row] = { name = fam.group, x = lr.x, y = y, w = lr.w, h = 16 }
        if visible(lr.x, y, lr.w, 16) then
            local selected = fam.group == browser.selectedGroup
            if selected then
                fill(lr.x, y, lr.w, 16, cSelect, 1)
                fill(lr.x, y, 3, 16, cAccent, 1)
            end
            local colour = selected and 0xFFFFFF or cText
            label(lr.x + 6, y + 1, 160, 14, fam.group, colour, 0)
            label(lr.x + 170, y + 1, 70, 14, fam.category, colour, 0)
            label(lr.x + 240, y + 1, 50, 14, fam.tempo, colour, 2)
            label(lr.x + 300, y + 1, 70, 14, fam.feel, colour, 0)
        end
    end
    if #browser.families == 0 then
        local empty = #browser.categories <= 1 and "The groove library (MidiDb.csv) has no grooves"
            or "No groove matches"
        label(lr.x, lr.y + 40, lr.w, 14, empty, cDim, 1)
    elseif #browser.families > browser.rows then
        -- Scroll bar.
        local total = #browser.families
        local bh = math.max(10, math.floor(lr.h * browser.rows / total))
        local by = lr.y + math.floor((lr.h - bh) * browser.scroll / (total - browser.rows))
        fill(lr.x + lr.w - 4, by, 3, bh, 0x5A6068, 1)
    end
    GuiLayout.variantChips = {}
    for i, c in ipairs(variantChips()) do
        chip(c.rect, c.label, c.on)
        GuiLayout.variantChips[i] = { name = c.label, x = c.rect.x, y = c.rect.y, w = c.rect.w, h = c.rect.h }
    end
    local sr = browser.statusRect
    if chosen.id ~= nil then
        local s = string.format("Player: %s - %s   %d BPM   %s", chosen.group, chosen.variant,
                                math.floor(chosen.tempo + 0.5), chosen.sign)
        label(sr.x, sr.y + 3, sr.w, 14, s, cText, 0)
    elseif chosen.file ~= "" then
        label(sr.x, sr.y + 3, sr.w, 14, "Not in the library: " .. chosen.file, cMute, 0)
    else
        label(sr.x, sr.y + 3, sr.w, 14, "Choose a groove, then a part", cDim, 0)
    end
end

-- The window draws "gen_back" under everything; without it the script fills the background.
local noBackground = false

function draw()
    cx1, cy1, cx2, cy2 = clipX1 or 0, clipY1 or 0, clipX2 or W, clipY2 or H
    N = 0
    if noBackground and visible(0, 0, W, H) then
        fill(cx1, cy1, cx2 - cx1, cy2 - cy1, cBack, 1)
    end
    drawTopBar()
    drawKit()
    drawBrowser()
    drawMixer()
    GUIPrimitives = P
    GUIPrimitivesN = N
end

do
    local ok, id = pcall(cpp.proc, cpp, "loadBitmap", "app", "gen_back", true)
    local w = 0
    if ok and type(id) == "number" and id >= 0 then
        local sized, bw = pcall(cpp.proc, cpp, "getBitmapSize", id)
        if sized and type(bw) == "number" then
            w = bw
        end
    end
    noBackground = w <= 0
end

-- ---- Input ----

local function playPad(piece, velocity)
    if not canPlay or piece.note == nil then
        return
    end
    cpp:proc("sendMidiEvent", injectRow, 0, 0x99, piece.note, clamp(math.floor(velocity + 0.5), 1, 127))
end

local function releasePad(piece)
    if canPlay and piece.note ~= nil then
        cpp:proc("sendMidiEvent", injectRow, 0, 0x89, piece.note, 0)
    end
end

local function beginEdit(param)
    cpp:proc("beginEditAutomationParam", param)
end

local function setEdit(param, value)
    m[param] = clamp(value, 0, 1)
    cpp:proc("setEditAutomationParam", param)
end

local function endEdit(param)
    cpp:proc("endEditAutomationParam", param)
end

-- A click on a switch parameter: one whole gesture.
local function toggle(param)
    beginEdit(param)
    setEdit(param, num(param) > 0.5 and 0 or 1)
    endEdit(param)
end

local function stripOf(param)
    for _, s in ipairs(strips) do
        if s.volume == param or s.pan == param or s.mute == param then
            return s
        end
    end
    return nil
end

local function controlRect(param)
    local s = stripOf(param)
    if s ~= nil then
        return s.rect
    end
    for _, fx in ipairs(effects) do
        if fx.param == param then
            return fx.rect
        end
    end
    if param == "Groove Play" then
        return topBar
    end
    return nil
end

local function startDrag(param, r, travel, strip)
    drag = { param = param, startY = num("MouseY"), startValue = num(param), travel = travel, rect = r,
             strip = strip }
    beginEdit(param)
    repaint(r)
end

local function nextCategory(step)
    local list = browser.categories
    local at = 1
    for i, c in ipairs(list) do
        if c == browser.category then
            at = i
        end
    end
    return list[(at - 1 + step) % #list + 1] or "All"
end

local function onBrowserClick(x, y)
    for _, c in ipairs(filterChips()) do
        if inside(c.rect, x, y) then
            if c.kind == "category" then
                browser.category = nextCategory(1)
            elseif c.kind == "beats" then
                browser.beats = not browser.beats
            elseif c.kind == "fills" then
                browser.fills = not browser.fills
            elseif c.kind == "near" then
                browser.nearTempo = not browser.nearTempo
            end
            runQuery()
            repaint(browserPanel)
            return
        end
    end
    local lr = browser.listRect
    if inside(lr, x, y) then
        local fam = browser.families[math.floor((y - lr.y) / 16) + 1 + browser.scroll]
        if fam ~= nil then
            browser.selectedGroup = fam.group
            readVariants(fam.id)
            chooseGroove(fam.id)
            repaint(browserPanel)
        end
        return
    end
    for _, c in ipairs(variantChips()) do
        if inside(c.rect, x, y) then
            chooseGroove(c.id)
            repaint(browserPanel)
            return
        end
    end
end

local function onLeftDown()
    local x, y = num("MouseX"), num("MouseY")
    for _, piece in ipairs(pieces) do
        if inside(piece.pad, x, y) then
            -- Higher on the pad plays louder; shift plays a full accent.
            local rel = clamp((y - piece.pad.y) / math.max(piece.pad.h, 1), 0, 1)
            local velocity = 127 - rel * 100
            if num("ShiftKeyDown") > 0.5 then
                velocity = 127
            end
            playPad(piece, velocity)
            live.pressed[piece.slot] = true
            drag = { pad = piece }
            repaint(piece.pad)
            return
        end
    end
    for _, s in ipairs(strips) do
        if inside(s.rect, x, y) then
            if s.mute and inside(s.muteRect, x, y) then
                toggle(s.mute)
                repaint(s.rect)
            elseif s.pan and inside(s.panRect, x, y) then
                startDrag(s.pan, s.rect, 120, s)
            elseif s.volume and inside(s.faderRect, x, y) then
                startDrag(s.volume, s.rect, s.trackLength, s)
            end
            return
        end
    end
    for _, fx in ipairs(effects) do
        if inside(fx.knobRect, x, y) then
            startDrag(fx.param, fx.rect, 150, nil)
            return
        end
    end
    if inside(playButton, x, y) and exists("Groove Play") then
        toggle("Groove Play")
        repaint(topBar)
        return
    end
    if inside(browserPanel, x, y) then
        onBrowserClick(x, y)
    end
end

local function onLeftUp()
    if drag == nil then
        return
    end
    local d = drag
    drag = nil
    if d.pad then
        releasePad(d.pad)
        live.pressed[d.pad.slot] = nil
        repaint(d.pad.pad)
    elseif d.param then
        endEdit(d.param)
        repaint(d.rect)
    end
end

local function onMove()
    if drag == nil or drag.param == nil then
        return
    end
    local dy = drag.startY - num("MouseY")
    local scale = num("ShiftKeyDown") > 0.5 and 0.1 or 1
    local v = clamp(drag.startValue + dy * scale / math.max(drag.travel, 1), 0, 1)
    if v ~= num(drag.param) then
        setEdit(drag.param, v)
        repaint(drag.rect)
    end
end

-- A right click on a pad plays a soft ghost note.
local function onRightDown()
    local x, y = num("MouseX"), num("MouseY")
    local styleChip = filterChips()[1]
    if inside(styleChip.rect, x, y) then
        browser.category = nextCategory(-1)
        runQuery()
        repaint(browserPanel)
        return
    end
    for _, piece in ipairs(pieces) do
        if inside(piece.pad, x, y) then
            playPad(piece, 40)
            releasePad(piece)
            repaint(piece.pad)
            return
        end
    end
end

local lastWheel = num("MouseWheelY")
local function onWheel()
    local now = num("MouseWheelY")
    local delta = now - lastWheel
    lastWheel = now
    local x, y = num("MouseX"), num("MouseY")
    if inside(browser.listRect, x, y) and delta ~= 0 then
        local step = delta > 0 and -1 or 1
        local s = clamp(browser.scroll + step, 0, math.max(0, #browser.families - browser.rows))
        if s ~= browser.scroll then
            browser.scroll = s
            repaint(browserPanel)
        end
    end
end

onChange("MouseDown", function()
    if num("MouseDown") > 0.5 then
        onLeftDown()
    else
        onLeftUp()
    end
end)
onChange("RMouseDown", function()
    if num("RMouseDown") > 0.5 then
        onRightDown()
    end
end)
onChange("MousePosChange", onMove)
onChange("MouseWheelY", onWheel)

-- Host automation and state restores move the controls.
local bound = {}
for _, s in ipairs(strips) do
    for _, param in ipairs({ s.volume, s.pan, s.mute }) do
        bound[#bound + 1] = param
    end
end
for _, fx in ipairs(effects) do
    bound[#bound + 1] = fx.param
end
if exists("Groove Play") then
    bound[#bound + 1] = "Groove Play"
end
for _, param in ipairs(bound) do
    local r = controlRect(param)
    onChange(param, function() repaint(r) end)
end

if exists("GrooveFile") then
    onChange("GrooveFile", function()
        if text("GrooveFile") ~= chosen.file then
            loadChosenGroove()
        end
        repaint(browserPanel)
        repaint(topBar)
    end)
end

-- Grooves near the host's tempo follow it.
if exists("HostTempo") then
    onChange("HostTempo", function()
        if browser.nearTempo then
            runQuery()
            repaint(browserPanel)
        end
    end)
end

-- ---- Idle: meters, pad lights and the player's position ----

local positionRow = exists("Groove_Position") and nameToId("Groove_Position") or nil

function idle()
    for _, s in ipairs(strips) do
        if s.rowL ~= nil then
            local v = live.meters[s.meter]
            local l, r = fastModelGet(s.rowL), fastModelGet(s.rowR)
            if type(l) ~= "number" or l ~= l then
                l = 0
            end
            if type(r) ~= "number" or r ~= r then
                r = 0
            end
            -- Only a visible step is worth a repaint.
            if math.abs(meterPos(l) - meterPos(v[1])) > 0.004 or math.abs(meterPos(r) - meterPos(v[2])) > 0.004 then
                v[1], v[2] = l, r
                repaint(s.meterRect)
                if s.piece ~= nil then
                    repaint(s.piece.pad)
                end
            end
        end
    end
    local pos = positionRow and fastModelGet(positionRow) or 0
    local playing = num("HostIsPlaying")
    local armed = num("Groove Play")
    local ppq = num("Groove_SequencerPPQ")
    if ppq <= 0 then
        ppq = 1920
    end
    local beat = math.floor((tonumber(pos) or 0) / ppq)
    if beat ~= live.position or playing ~= live.playing or armed ~= live.armed then
        live.position, live.playing, live.armed = beat, playing, armed
        repaint(rect(440, 0, 360, 32))
    end
end
