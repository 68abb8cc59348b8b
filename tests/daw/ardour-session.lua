-- Drives a real Ardour session headless through its Lua session tool: a mono
-- track with strict I/O (what Ardour's own interface makes) and a stereo track,
-- a voice-like source and the plug-in on each, a parameter changed on each,
-- save, reload (the values survive), then one export per track with the other
-- muted: each file must be finite, not silent, of the range's length, and the
-- two tracks must come out at about the same level.
-- Run by run-ardour-test.sh, which sets up the temporary home, the scanned
-- plug-in and the export preset, and passes these through the environment.

local dir = os.getenv ("QUILLANE_DAW_DIR")
local presetId = os.getenv ("QUILLANE_DAW_PRESET")
local rate = 48000
local seconds = 3
local sessionName = "quillane-daw-test"

local failures = 0
local function say (...) print (...) io.stdout:flush () end
local function check (condition, what)
	if condition then
		say ("ok: " .. what)
	else
		say ("FAILED: " .. what)
		failures = failures + 1
	end
end

-- Normalised host values of the parameters changed: Clean 60 % on the mono
-- track (normalised value = percent / 120), Mode "Studio" on the stereo track.
local cleanIndex, cleanValue = 0, 0.5
local modeIndex, modeValue = 1, 1.0

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
backend:set_device_name ("Silence")
backend:set_sample_rate (rate)
backend:set_buffer_size (512)
assert (AudioEngine:start (false) == 0, "the Dummy backend does not start")

assert (create_session (dir .. "/session", sessionName, rate), "no session")

local function addTrack (inputs, name, pitch)
	local track = Session:new_audio_track (inputs, 2, nil, 1, name, -1, ARDOUR.TrackMode.Normal, true):front ()
	track:set_strict_io (true)
	local source = ARDOUR.LuaAPI.new_plugin (Session, "Quillane Test Voice", ARDOUR.PluginType.Lua, "")
	assert (not source:isnil (), "the test voice source is missing")
	ARDOUR.LuaAPI.set_processor_param (source, 0, pitch)
	track:add_processor_by_index (source, 0, nil, true)
	local plugin = ARDOUR.LuaAPI.new_plugin (Session, "Quillane", ARDOUR.PluginType.VST3, "")
	assert (not plugin:isnil (), "Ardour does not find the plug-in")
	assert (track:add_processor_by_index (plugin, 1, nil, true) == 0, "the plug-in is not added")
	return track, plugin
end

local mono, monoPlugin = addTrack (1, "Mono", 140)
local stereo, stereoPlugin = addTrack (2, "Stereo", 140)
check (mono:strict_io () and monoPlugin:to_insert ():input_streams ():n_audio () == 1, "mono track with strict I/O")

ARDOUR.LuaAPI.set_processor_param (monoPlugin, cleanIndex, cleanValue)
ARDOUR.LuaAPI.set_processor_param (stereoPlugin, modeIndex, modeValue)

assert (Session:save_state ("", false, false, false, false, false) == 0, "save failed")
close_session ()

assert (load_session (dir .. "/session", sessionName), "reload failed")
mono = Session:route_by_name ("Mono")
stereo = Session:route_by_name ("Stereo")
monoPlugin = mono:nth_plugin (1)
stereoPlugin = stereo:nth_plugin (1)
check (not monoPlugin:isnil () and not stereoPlugin:isnil (), "both plug-ins are back after reload")
local monoClean = ARDOUR.LuaAPI.get_processor_param (monoPlugin, cleanIndex, true)
local stereoMode = ARDOUR.LuaAPI.get_processor_param (stereoPlugin, modeIndex, true)
check (math.abs (monoClean - cleanValue) < 1e-3, "Clean survives the reload (" .. tostring (monoClean) .. ")")
check (math.abs (stereoMode - modeValue) < 1e-3, "Mode survives the reload (" .. tostring (stereoMode) .. ")")

-- Sample count, largest magnitude, RMS in dB over the last two seconds, and
-- whether every sample is finite, of a 32-bit float WAV file.
local function measure (path)
	local f = assert (io.open (path, "rb"))
	local data = f:read ("a")
	f:close ()
	local channels = string.unpack ("<I2", data, 23)
	local pos = 13
	while pos < #data do
		local id, size = string.unpack ("<c4I4", data, pos)
		if id == "data" then
			local first, frames = pos + 8, size // (4 * channels)
			local finite, peak, sum, count = true, 0, 0, 0
			local tailStart = frames - 2 * rate
			for i = 0, frames * channels - 1 do
				local v = string.unpack ("<f", data, first + 4 * i)
				if v ~= v or v == math.huge or v == -math.huge then finite = false end
				peak = math.max (peak, math.abs (v))
				if i // channels >= tailStart then sum = sum + v * v; count = count + 1 end
			end
			local rms = count > 0 and 10 * math.log (math.max (sum / count, 1e-30), 10) or -300
			return frames, finite, peak, rms
		end
		pos = pos + 8 + size + (size % 2)
	end
	return 0, false, 0, -300
end

local function exportWith (name, muted)
	muted:mute_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
	local export = Session:simple_export ()
	export:set_range (0, seconds * rate)
	export:set_folder (dir .. "/export")
	export:set_name (name)
	assert (export:set_preset (presetId), "no export preset")
	check (export:run_export (), name .. " export runs")
	muted:mute_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)

	local frames, finite, peak, rms = measure (dir .. "/export/" .. name .. ".wav")
	check (frames == seconds * rate, name .. ": " .. frames .. " frames")
	check (finite, name .. ": every sample finite")
	check (rms > -45 and peak < 2, string.format ("%s: not silent (RMS %.1f dB, peak %.3f)", name, rms, peak))
	return rms
end

local monoRms = exportWith ("mono", stereo)
local stereoRms = exportWith ("stereo", mono)
check (math.abs (monoRms - stereoRms) < 6,
       string.format ("mono and stereo tracks at about the same level (%.1f dB, %.1f dB)", monoRms, stereoRms))

close_session ()
say (failures == 0 and "PASSED" or ("FAILED " .. failures))
quit ()
