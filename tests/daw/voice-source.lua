ardour {
	["type"]    = "dsp",
	name        = "Quillane Test Voice",
	category    = "Utility",
	license     = "MIT",
	author      = "Quillane",
	description = [[Voice-like test source for the DAW test: a harmonic tone in syllables of about 180 ms with short pauses, replacing its input]]
}

function dsp_ioconfig ()
	return { [1] = { audio_in = -1, audio_out = -1 } }
end

function dsp_params ()
	return { { ["type"] = "input", name = "Pitch", min = 80, max = 400, default = 150, unit = "Hz" } }
end

local rate = 48000
local phase = 0
local t = 0

function dsp_init (r)
	rate = r
end

function dsp_run (ins, outs, n_samples)
	local f0 = CtrlPorts:array()[1]
	local a = {}
	for s = 1, n_samples do
		-- Syllables of 180 ms every 250 ms with 20 ms raised-cosine edges.
		local pos = t % 0.25
		local env = 0
		if pos < 0.18 then
			env = 1
			if pos < 0.02 then env = 0.5 - 0.5 * math.cos (math.pi * pos / 0.02) end
			if pos > 0.16 then env = 0.5 + 0.5 * math.cos (math.pi * (pos - 0.16) / 0.02) end
		end
		-- A slow vibrato keeps the harmonics from sitting in one bin.
		phase = phase + f0 * (1 + 0.02 * math.sin (2 * math.pi * 5 * t)) / rate
		local v = 0
		for h = 1, 8 do v = v + math.sin (2 * math.pi * h * phase) / h end
		a[s] = 0.08 * env * v
		t = t + 1 / rate
	end
	for c = 1, #outs do outs[c]:set_table (a, n_samples) end
end
