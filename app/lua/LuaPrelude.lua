--LuaWithModel
-- The script library that every state bound to a model runs before its owner's script. It
-- turns the methods of `cpp` into plain globals. Every global here is a plain assignment, so a
-- script may replace any of them; functions look each other up by global name for that reason.
-- Nothing at the top level calls a library function, so a state made without the standard
-- libraries still runs this chunk.

local _G = _G
local type, tostring, tonumber, pairs, select = type, tostring, tonumber, pairs, select
local pcall, loadstring, unpack, setmetatable = pcall, loadstring, unpack, setmetatable
local string, table, math = string, table, math

-- The marker text of a row that stands for a Lua array.
local kTreeMarker = "ModelTreeValueTableId"

-- tostring of every argument (nils included), joined with ": ".
local function joinArgs(...)
    local parts = {}
    for i = 1, select("#", ...) do
        parts[i] = tostring((select(i, ...)))
    end
    return table.concat(parts, ": ")
end

-- ---- Tables for scripts ----

modelLuaTables = {}
modelHooks = { __maxCount = 0, __freeIds = {} }
doLaterQueue = {}

-- ---- Model tree values ----

function getModelTreeValue(modelName)
    if type(modelName) ~= "string" or not cpp:objectExists(modelName) then
        return nil
    end
    local value = cpp:get(modelName)
    if value ~= kTreeMarker then
        return value
    end
    local array = {}
    local i = 1
    while true do
        local element = getModelTreeValue(modelName .. "_" .. i)
        if element == nil then
            break
        end
        array[i] = element
        i = i + 1
    end
    return array
end

function setModelTreeValue(modelName, value, doCreate, metaInfo)
    if doCreate and type(modelName) ~= "string" then
        throw("setModelTreeValue() name not a string: " .. tostring(modelName))
    end
    if not doCreate and (type(modelName) ~= "string" or not cpp:objectExists(modelName)) then
        return nil
    end
    if type(value) == "table" then
        for key, field in pairs(value) do
            if not setModelTreeValue(modelName .. "_" .. tostring(key), field, doCreate) then
                return nil
            end
        end
        if not doCreate then
            assert(cpp:get(modelName, false) == kTreeMarker,
                   "setModelTreeValue() " .. modelName .. " holds no table")
            -- The row changes even when it already held the marker, so its hooks fire.
            cpp:set(modelName, "")
        end
        value = kTreeMarker
    end
    if doCreate then
        cpp:create(modelName, value)
        if metaInfo ~= nil then
            if type(metaInfo) ~= "table" then
                throw("setModelTreeValue() metaInfo not table!")
            end
            for key, metaValue in pairs(metaInfo) do
                cpp:createMeta(modelName, key, metaValue)
            end
        end
    else
        cpp:set(modelName, value)
    end
    return true
end

local function nameForMessage(name)
    if name == nil then
        return "(nil)"
    end
    return tostring(name)
end

function legacy_get(name, ...)
    local value = getModelTreeValue(name, ...)
    if value == nil then
        throw("get : Unknown model object! " .. nameForMessage(name))
    end
    return value
end

function legacy_set(name, v, ...)
    if setModelTreeValue(name, v, ...) == nil then
        throw("set : Unknown model object! " .. nameForMessage(name))
    end
end

function create(name, v, ...)
    legacy_set(name, v, true, ...)
    return nameToId(name)
end

function copy(src, dst)
    cpp:set(dst, cpp:get(src))
end

function invalidate(name)
    local value = tonumber(cpp:get(name, false))
    if value == nil then
        throw("invalidate() " .. tostring(name) .. " holds no number")
    end
    cpp:set(name, value + 1)
end

function objectExists(name, ...)
    if name == nil or name == "" then
        throw('objectExists() incorrect arg: nil or ""')
    end
    if type(name) == "table" then
        local text = ""
        if serialize2 ~= nil then
            text = tostring(serialize2(name))
        end
        throw("objectExists() incorrect arg type table:" .. text)
    end
    return cpp:objectExists(name)
end

-- The model proxy: m.x reads the row "x", m.x = v writes it.
m = {}
-- The proc proxy: cppProc.name(...) is cpp:proc("name", ...).
cppProc = {}
-- The script (file name) that runs the innermost Lua function of a file, or nil.
local function runningScript()
    if debug == nil or debug.getinfo == nil then
        return nil
    end
    for level = 3, 30 do
        local info = debug.getinfo(level, "S")
        if info == nil then
            return nil
        end
        local file = type(info.source) == "string" and string.match(info.source, "([^/\\]+%.lua)$")
        if file then
            return file
        end
    end
    return nil
end

-- A row the app's scripts name is one its "Params.csv" declares.
local function undeclared(name, verb)
    return "Params.csv does not declare " .. nameForMessage(name) .. ", which " ..
           (runningScript() or "a script of the app") .. " " .. verb
end

if setmetatable ~= nil then
    setmetatable(m, {
        __index = function(_, name)
            local value = getModelTreeValue(name)
            if value == nil then
                throw(undeclared(name, "uses"))
            end
            return value
        end,
        __newindex = function(_, name, value)
            if setModelTreeValue(name, value) == nil then
                throw(undeclared(name, "sets"))
            end
        end,
    })
    setmetatable(cppProc, {
        __index = function(_, name)
            return function(...) return cpp:proc(name, ...) end
        end,
    })
end

-- ---- Thin wrappers of `cpp` ----

function nameToId(...) return cpp:nameToId(...) end
function getRawDataState(...) return cpp:getRawDataState(...) end
function setRawDataState(...) return cpp:setRawDataState(...) end
function truncToFloat(...) return cpp:truncToFloat(...) end
function flushModelSync(...) return cpp:flushModelSync(...) end
function flushCustomObserver(...) return cpp:flushCustomObserver(...) end
function clearCache(...) return cpp:clearCache(...) end
function modelDebugDump(...) return cpp:modelDebugDump(...) end
function traceEnable(...) return cpp:traceEnable(...) end
function scanDomain(...) cpp:scanDomain(...) end
function breakpoint(...) cpp:debug(...) end

function getFlatFileList(...)
    cpp:getFlatFileList(...)
    local list = _getFlatFileListReturn
    _getFlatFileListReturn = nil
    return list
end

function getParamSet(...)
    cpp:getParamSet(...)
    return _getParamSetReturn
end

-- ---- Change hooks ----

function allocateId(t)
    if type(t) ~= "table" or t.__maxCount == nil then
        throw("LuaWithModel: __maxCount Expected")
    end
    t.__maxCount = t.__maxCount + 1
    return t.__maxCount
end

-- The last id released is handed out first.
function allocateHookEntry(t)
    local free = type(t) == "table" and t.__freeIds
    if type(free) == "table" and #free > 0 then
        local id = free[#free]
        free[#free] = nil
        return id
    end
    return allocateId(t)
end

function onChange(modelName, func, ...)
    if type(func) ~= "function" then
        throw("onChange func not a function: " .. tostring(modelName) .. ": " .. tostring(func))
    end
    if type(modelName) ~= "string" then
        throw("onChange modelName not a string: " .. tostring(modelName))
    end
    local entry = modelHooks[modelName]
    if entry == nil then
        entry = { refCount = 0, __maxCount = 0, __freeIds = {} }
        modelHooks[modelName] = entry
    end
    if entry.refCount == 0 then
        -- Checked before an id is taken, so a failure leaves the registry as it was.
        if not objectExists(modelName) then
            throw("OnChange no such param")
        end
        local id = allocateHookEntry(modelHooks)
        modelHooks[id] = modelName
        entry.id = id
        cpp:onChangeHook(modelName, id)
    end
    entry.refCount = entry.refCount + 1
    local i = allocateHookEntry(entry)
    entry[i] = { func, { n = select("#", ...), ... }, true }
    return { entry.id, i }
end

-- The hook entry of a reference, or nothing after an alert that starts with `what`.
local function hookOfRef(what, ref)
    if type(ref) ~= "table" then
        throw(what .. " ref not a table: " .. tostring(ref))
    end
    local modelName = nil
    if type(ref[1]) == "number" then
        modelName = modelHooks[ref[1]]
    end
    if type(modelName) ~= "string" then
        alert(what .. " modelName missing for ref", ref[1])
        return nil
    end
    local entry = modelHooks[modelName]
    if entry[ref[2]] == nil then
        -- A reference unhooked before: taking it again would unhook the hooks that remain.
        alert(what .. " hook missing for ref", ref[1], ref[2])
        return nil
    end
    return entry
end

function onChangeUnhook(ref)
    local entry = hookOfRef("onChangeUnhook()", ref)
    if entry == nil then
        return
    end
    local id, i = ref[1], ref[2]
    entry[i] = nil
    entry.__freeIds[#entry.__freeIds + 1] = i
    entry.refCount = entry.refCount - 1
    if entry.refCount == 0 then
        cpp:onChangeUnhook(id)
        entry.id = nil
        modelHooks[id] = nil
        modelHooks.__freeIds[#modelHooks.__freeIds + 1] = id
    end
end

function enableHook(ref, active, runInitFuncs)
    local entry = hookOfRef("onActiveChange()", ref)
    if entry == nil then
        return
    end
    local hook = entry[ref[2]]
    hook[3] = active and true or false
    if active and runInitFuncs then
        hook[1](unpack(hook[2], 1, hook[2].n))
    end
end

function luaModelChange_(id)
    local modelName = modelHooks[id]
    if modelName == nil then
        return
    end
    local entry = modelHooks[modelName]
    -- A callback may hook or unhook: every slot is looked up afresh.
    for i = 1, entry.__maxCount do
        local hook = entry[i]
        if hook ~= nil and hook[3] then
            hook[1](unpack(hook[2], 1, hook[2].n))
        end
    end
end

function luaModelChange(id)
    return luaModelChange_(id)
end

-- ---- Deferred calls ----

function doLater(func)
    if type(func) ~= "function" then
        throw("doLater() func not a function: " .. tostring(func))
    end
    doLaterQueue[#doLaterQueue + 1] = func
end

function laterExecute()
    local queue = doLaterQueue
    doLaterQueue = {}
    for i = 1, #queue do
        queue[i]()
    end
    return #queue
end

-- ---- Relation spec builders ----

-- Throws unless every operand after the builder's name names a model row.
local function requireParams(builder, ...)
    for i = 1, select("#", ...) do
        local name = select(i, ...)
        if type(name) ~= "string" or name == "" or not objectExists(name) then
            throw(builder .. "() no such param: " .. tostring(name))
        end
    end
end

-- A number operand: the argument through tonumber, or the default when it is nil.
local function numberOperand(builder, what, value, default)
    if value == nil then
        value = default
    end
    local number = tonumber(value)
    if number == nil then
        throw(builder .. "() " .. what .. " not a number: " .. tostring(value))
    end
    return number
end

local function directKind(kind, direct)
    if direct then
        return "D" .. kind
    end
    return kind
end

function syncCopy(src, dst, direct)
    requireParams("syncCopy", src, dst)
    return { directKind("c", direct), src, dst }
end

function syncToScaled(src, dst, direct)
    requireParams("syncToScaled", src, dst)
    return { directKind("S", direct), src, dst }
end

function syncFromScaled(src, dst, direct)
    requireParams("syncFromScaled", src, dst)
    return { directKind("U", direct), src, dst }
end

function syncAdd(a, b, dst)
    requireParams("syncAdd", a, b, dst)
    return { "a", a, b, dst }
end

function syncMul(a, b, dst)
    requireParams("syncMul", a, b, dst)
    return { "m", a, b, dst }
end

function syncMulBipolarA(a, b, dst)
    requireParams("syncMulBipolarA", a, b, dst)
    return { "n", a, b, dst }
end

function syncMulBipolarAB(a, b, dst)
    requireParams("syncMulBipolarAB", a, b, dst)
    return { "o", a, b, dst }
end

function syncMulMixInv(a, b, dst)
    requireParams("syncMulMixInv", a, b, dst)
    return { "p", a, b, dst }
end

function syncMulTriple(a, b, c, dst, curve_a, curve_b, curve_c)
    requireParams("syncMulTriple", a, b, c, dst)
    return { "M", a, b, c, dst,
             numberOperand("syncMulTriple", "curve_a", curve_a),
             numberOperand("syncMulTriple", "curve_b", curve_b),
             numberOperand("syncMulTriple", "curve_c", curve_c) }
end

function syncNoiseGen(dst, gain, chaos, smooth, decay, bipolar, fxreset)
    requireParams("syncNoiseGen", dst, gain, chaos, smooth, decay)
    if fxreset == nil then
        throw("syncNoiseGen no fxreset param")
    end
    if type(fxreset) == "number" then
        if fxreset ~= -1 then
            throw("syncNoiseGen() fxreset must be a param or -1: " .. tostring(fxreset))
        end
    else
        requireParams("syncNoiseGen", fxreset)
    end
    local kind = "N"
    if bipolar then
        kind = "O"
    end
    return { kind, dst, gain, chaos, smooth, decay, fxreset }
end

function syncModulateAndClamp(inp, modulator, dst, modstyle)
    requireParams("syncModulateAndClamp", inp, modulator, dst, modstyle)
    return { "b", inp, modulator, dst, modstyle }
end

function syncTriangleCrossFade(from, toLeft, toRight)
    requireParams("syncTriangleCrossFade", from, toLeft, toRight)
    return { "X", from, toLeft, toRight }
end

function syncFromTo(from, fromMin, fromMax, to, toMin, toMax, curve)
    requireParams("syncFromTo", from, to)
    local b = "syncFromTo"
    return { "f", from, numberOperand(b, "fromMin", fromMin), numberOperand(b, "fromMax", fromMax),
             to, numberOperand(b, "toMin", toMin, 0), numberOperand(b, "toMax", toMax, 1),
             numberOperand(b, "curve", curve, 0.5) }
end

function syncFromToKnob(from, to, toMin, toMid, toMax, minCurve, maxCurve)
    requireParams("syncFromToKnob", from, to)
    local b = "syncFromToKnob"
    return { "F", from, to, numberOperand(b, "toMin", toMin), numberOperand(b, "toMid", toMid),
             numberOperand(b, "toMax", toMax), numberOperand(b, "minCurve", minCurve),
             numberOperand(b, "maxCurve", maxCurve) }
end

function syncKnob2Gain(src, dst)
    requireParams("syncKnob2Gain", src, dst)
    return { "k", src, dst }
end

function syncKnob2AnyGain(src, dst, minGain, maxGain, minCurve, maxCurve)
    requireParams("syncKnob2AnyGain", src, dst)
    local b = "syncKnob2AnyGain"
    return { "K", src, dst, numberOperand(b, "minGain", minGain),
             numberOperand(b, "maxGain", maxGain), numberOperand(b, "minCurve", minCurve, 0.5),
             numberOperand(b, "maxCurve", maxCurve, 0.5) }
end

function syncGain2Knob(src, dst)
    requireParams("syncGain2Knob", src, dst)
    return { "l", src, dst }
end

function syncSlider2Gain(src, dst)
    requireParams("syncSlider2Gain", src, dst)
    return { "s", src, dst }
end

function syncGain2Slider(src, dst)
    requireParams("syncGain2Slider", src, dst)
    return { "t", src, dst }
end

-- The relation always reads a step; without one it rounds to whole numbers (step 1).
function syncQuantized(src, dst, step)
    requireParams("syncQuantized", src, dst)
    return { "q", src, dst, numberOperand("syncQuantized", "step", step, 1) }
end

-- One operand as the relation text holds it: a row id, or a number in 16.16 fixed point, both
-- as upper-case hexadecimal of 32 bits.
local function operandText(operand)
    local value
    if type(operand) == "string" then
        value = nameToId(operand)
        if value == nil or value < 0 then
            throw("syncCommit() no such param: " .. operand)
        end
    elseif type(operand) == "number" then
        value = math.floor(operand * 65536)
        if not (value >= -2147483648 and value <= 2147483647) then
            throw("syncCommit() number out of range: " .. tostring(operand))
        end
        if value < 0 then
            value = value + 4294967296
        end
    else
        throw("syncCommit() bad operand: " .. tostring(operand))
    end
    return string.format("%X", value)
end

local function relationText(parts, tokens)
    if type(tokens) ~= "table" or type(tokens[1]) ~= "string" then
        throw("syncCommit() relation not a token list: " .. tostring(tokens))
    end
    parts[#parts + 1] = tokens[1] .. " "
    for i = 2, #tokens do
        parts[#parts + 1] = operandText(tokens[i]) .. " "
    end
end

function syncCommit(modelName, spec, withInit)
    if type(spec) ~= "table" then
        throw("syncCommit() spec not a table: " .. tostring(spec))
    end
    local parts = {}
    if withInit then
        parts[1] = "I "
    end
    -- The array part in order, then any other keys.
    local count = #spec
    for i = 1, count do
        relationText(parts, spec[i])
    end
    for key, tokens in pairs(spec) do
        if type(key) ~= "number" or key < 1 or key > count or key % 1 ~= 0 then
            relationText(parts, tokens)
        end
    end
    m[modelName] = table.concat(parts)
end

function createSyncSpecParam(name)
    create(name, "")
    return cpp:createRelationSpecParam(nameToId(name))
end

-- ---- Procs, errors and evaluation ----

function proc(...) return cpp:proc(...) end
function getWrapperType(...) return cppProc.getWrapperType(...) end

local function isReleaseBuild()
    if not cpp:objectExists("RELEASE_BUILD") then
        return false
    end
    local value = tonumber(cpp:get("RELEASE_BUILD", false))
    return value ~= nil and value ~= 0
end

function throw(message)
    local traceback = ""
    if debug ~= nil and debug.traceback ~= nil then
        traceback = debug.traceback()
    end
    trace(traceback)
    local text = tostring(message)
    if not isReleaseBuild() then
        text = text .. "\n\n" .. traceback
    end
    cpp:luaThrow(text)
end

function eval(str, from)
    local where = from
    if where == nil then
        if type(str) == "string" then
            where = string.sub(str, 1, 500)
        else
            where = "eval str NOT A STRING but" .. type(str)
        end
    end
    local loaded, chunk, compileError = pcall(loadstring, str, from)
    if not loaded then
        compileError, chunk = chunk, nil
    end
    if chunk == nil then
        throw("\n" .. tostring(where) .. " " .. tostring(compileError))
    end
    local results = { pcall(chunk) }
    if not results[1] then
        throw("\n" .. tostring(where) .. " " .. tostring(results[2]))
    end
    return results[2]
end

function INCLUDE(file)
    if type(file) ~= "string" or file == "" then
        throw("INCLUDE() bad file name: " .. tostring(file))
    end
    local key = file .. "_inited"
    local done = _G[key]
    if done ~= nil then
        return done
    end
    local text = cpp:getTextResource("app", file, true, true)
    local result = eval(text, cpp:getFullPath("app", file, true))
    if result == nil then
        result = true
    end
    _G[key] = result
    return result
end

-- Used when the state has no package library.
local loadedModules = {}

function require(name)
    if type(name) ~= "string" or name == "" then
        throw("require() bad module name: " .. tostring(name))
    end
    local loaded = loadedModules
    if package ~= nil and type(package.loaded) == "table" then
        loaded = package.loaded
    end
    local result = loaded[name]
    if result ~= nil then
        return result
    end
    local file = string.match(name, "([^.]*)$")
    result = INCLUDE(file .. ".lua")
    loaded[name] = result
    return result
end

function alert(...)
    cpp:alert(joinArgs(...))
end

function trace(...)
    return cpp:trace(joinArgs(...))
end

function luaTraceEnable(on) return cpp:luaDebugHookEnable(1, on and true or false) end
function luaCallstackEnable(on) return cpp:luaDebugHookEnable(2, on and true or false) end
function luaProfileEnable(on) return cpp:luaDebugHookEnable(3, on and true or false) end

-- ---- Resources ----

-- Throws `noDomainText` for the empty domain, else calls the method of the same name.
local function resourceCall(method, noDomainText, domain, ...)
    if domain == "" then
        throw(noDomainText)
    end
    return cpp[method](cpp, domain, ...)
end

function getRawResource(...)
    return resourceCall("getRawResource", "getRawResource() no domain!", ...)
end
function getTextResource(...)
    return resourceCall("getTextResource", "getTextResource() no domain!", ...)
end
function saveTextResource(...)
    return resourceCall("saveTextResource", "saveTextResource() no domain!", ...)
end
function saveTableResource(domain, name, flat, data, ...)
    if type(data) == "table" and serialize ~= nil then
        data = serialize(data)
    end
    return resourceCall("saveTableResource", "saveTableResource() no domain!", domain, name, flat,
                        data, ...)
end
function removeResource(...)
    return resourceCall("removeResource", "removeResource() no domain!", ...)
end
function resourceExists(...)
    return resourceCall("resourceExists", "resourceExists() no domain!", ...)
end
function isResourceLocked(...)
    return resourceCall("isResourceLocked", "isResourceLocked() no domain!", ...)
end
function getResourceSize(...)
    return resourceCall("getResourceSize", "getResourceSize() no domain!", ...)
end
function getResourceModifiedTime(...)
    return resourceCall("getResourceModifiedTime", "getResourceModifiedTime() domain!", ...)
end
function getResourceHash(...)
    return resourceCall("getResourceHash", "getResourceHash() no domain!", ...)
end
