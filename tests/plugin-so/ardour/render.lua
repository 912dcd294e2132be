-- Run by ardour7-lua: a headless session with the plug-in on a MIDI track, fed by a fixed beat,
-- exported as WAV. Arguments come from the environment: PELMOR_ARDOUR_DIR (the session folder,
-- made anew), PELMOR_ARDOUR_SECONDS (the length).
local dir = os.getenv ("PELMOR_ARDOUR_DIR")
local seconds = tonumber (os.getenv ("PELMOR_ARDOUR_SECONDS") or "8")
assert (dir, "PELMOR_ARDOUR_DIR is not set")
assert (AudioEngine:set_backend ("None (Dummy)", "", ""), "no dummy backend")
assert (create_session (dir, "pelmor", 48000), "no session")
local info = ARDOUR.LuaAPI.new_plugin_info ("Brontal 2", ARDOUR.PluginType.LXVST)
assert (not info:isnil (), "the plug-in was not found")
local tracks = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
	ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true, info, nil, nil, 1, "Drums",
	ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local track = tracks:front ()
local beat = ARDOUR.LuaAPI.new_luaproc (Session, "Pelmor Test Beat")
assert (not beat:isnil (), "no beat generator")
assert (track:add_processor_by_index (beat, 0, nil, true) == 0, "the beat did not go in")
print ("instrument: " .. track:nth_plugin (1):display_name ())
-- The plug-in loads its kit in the background after it is activated, and an export runs
-- faster than real time: export until the last second sounds (or give up after a while).
local function last_second_peak (path)
	local f = assert (io.open (path, "rb"))
	local data = f:read ("a")
	f:close ()
	local peak = 0
	for at = math.max (45, #data - 48000 * 4 + 1), #data - 1, 2 do
		peak = math.max (peak, math.abs (string.unpack ("<i2", data, at)))
	end
	return peak / 32768
end
local frames = math.floor (seconds * 48000)
for attempt = 1, 15 do
	sleep (2)
	local export = Session:simple_export ()
	export:set_name ("render")
	export:set_folder (dir)
	export:set_range (0, frames)
	assert (export:set_preset ("75969a1c-3133-4694-864b-a1fa50e43348"), "no WAV export preset")
	assert (export:run_export (), "the export failed")
	local peak = last_second_peak (dir .. "/render.wav")
	print (string.format ("export %d: last second peaks at %.3f", attempt, peak))
	if peak > 0.01 then break end
end
print ("exported: " .. dir .. "/render.wav")
close_session ()
