-- Run by ardour7-lua: makes a session with the plug-in on a MIDI track, fed by a fixed beat,
-- and saves it (export.lua then renders copies of it). The session folder comes from the environment
-- (PELMOR_ARDOUR_DIR), made anew.
local dir = os.getenv ("PELMOR_ARDOUR_DIR")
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
assert (Session:save_state ("", false, false, false, false, false) == 0, "the session was not saved")
print ("saved: " .. dir)
-- The session's objects must be gone before the session closes.
info, tracks, track, beat = nil, nil, nil, nil
collectgarbage ()
close_session ()
