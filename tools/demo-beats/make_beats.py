#!/usr/bin/python3
"""Writes the demo groove library MidiDb.csv: our own grooves as hex-text MIDI in its rows.

    make_beats.py [--tool PATH] [OUT.csv]          the demo library (default content/demo/beats/MidiDb.csv)
    make_beats.py [--tool PATH] --count N OUT.csv  N grooves varied from the demo library's styles

Every style is a group of variations: an intro, the main verse, a chorus, two fills and an
ending. Notes are in the instrument's own layout on channel 16, as the demo kit plays them
and the library's analysis and transforms read them. The feel columns (Swing, Complexity,
Intensity, HH_Type, SN_Type and the 16-step hit patterns) come from the library's own
analysis, run by the tool pelmor-groove-columns (--tool, default build/bin/pelmor-groove-columns).

Deterministic (fixed seeds); the demo library is committed.
"""
import hashlib
import io
import random
import subprocess
import sys

import mido

TPQ = 480
STEP = TPQ // 4  # a sixteenth note
# The instrument's layout: 36 kick, 37-44 snare (42 side stick), 48-59 hi-hat (48 pedal,
# 49, 50 and 53 closed, 54-59 open), 45 and 60-63 ride (61 the bell), toms in pairs from 71/72
# (the highest) down, 77/78 crash.
KICK, SIDESTICK, SNARE = 36, 42, 38
HH_CLOSED, HH_PEDAL, HH_OPEN = 49, 48, 56
TOM_LO, TOM_MID, TOM_HI = 67, 69, 71
CRASH, RIDE, RIDE_BELL = 77, 60, 61
CH = 15  # MIDI channel 16
PRODUCT_ID = "TqMPDemoBeats"
LIBRARY = "Demo Grooves"
TOOL = "build/bin/pelmor-groove-columns"

COLUMNS = ["FileName", "Group", "Variant", "IsMainVariant", "Library", "ProductId", "Category", "TimeSign",
           "Tempo", "IsBeat", "IsFill", "Swing", "Complexity", "Intensity", "HH_Type", "SN_Type", "HH_Vel",
           "SN_Vel", "KK_Vel", "Reserved", "MidiMD5", "MidiData"]
TYPES = ["string", "string", "string", "bool", "string", "string", "string", "string", "float", "bool", "bool",
         "float", "float", "float", "int", "int", "int", "int", "int", "bool", "string", "string"]


class Style:
    """One groove family: its steps per bar and its parts as step patterns."""

    def __init__(self, group, category, tempo, swing, hat, kick, snare, beats=4, snare_note=SNARE,
                 ghosts=(), hat_accents=2, open_on=(), chorus_hat=RIDE, kick_extra=()):
        self.group, self.category, self.tempo, self.swing = group, category, tempo, swing
        self.hat, self.kick, self.snare, self.beats = hat, kick, snare, beats
        self.snare_note, self.ghosts, self.hat_accents = snare_note, ghosts, hat_accents
        self.open_on, self.chorus_hat, self.kick_extra = open_on, chorus_hat, kick_extra

    @property
    def steps(self):
        return self.beats * 4

    @property
    def time_sign(self):
        return "%d/4" % self.beats


# Step patterns: 16 steps per 4/4 bar, 12 per 3/4 bar.
EIGHTHS = range(0, 16, 2)
SIXTEENTHS = range(16)
STYLES = [
    Style("Garage Stomp", "Rock", 120, 0.5, EIGHTHS, (0, 8, 10), (4, 12)),
    Style("Highway Lights", "Rock", 148, 0.5, EIGHTHS, (0, 6, 8, 10), (4, 12), open_on=(14,), chorus_hat=CRASH),
    Style("Slow Burn", "Ballad", 72, 0.5, EIGHTHS, (0, 10), (4, 12), snare_note=SIDESTICK),
    Style("Neon Avenue", "Pop", 110, 0.5, SIXTEENTHS, (0, 7, 8), (4, 12), hat_accents=4),
    Style("Pocket Funk", "Funk", 98, 0.6, SIXTEENTHS, (0, 3, 10), (4, 12), ghosts=(7, 9, 15), hat_accents=4,
          kick_extra=(6, 14)),
    Style("Back Porch Shuffle", "Blues", 84, 0.67, SIXTEENTHS, (0, 8), (4, 12), ghosts=(11,), hat_accents=2),
    Style("Boom Bap Corner", "HipHop", 90, 0.62, EIGHTHS, (0, 3, 10, 11), (4, 12), ghosts=(15,)),
    Style("Half Time Heavy", "Metal", 160, 0.5, EIGHTHS, (0, 2, 3, 10, 11), (8,), open_on=(6, 14),
          chorus_hat=CRASH),
    Style("Two Step Drive", "Country", 176, 0.5, EIGHTHS, (0, 8), (4, 12), snare_note=SIDESTICK,
          chorus_hat=RIDE),
    Style("Sunday Waltz", "Jazz", 138, 0.5, range(0, 12, 2), (0,), (4, 8), beats=3, snare_note=SIDESTICK,
          chorus_hat=RIDE),
    Style("Samba Street", "Latin", 104, 0.5, SIXTEENTHS, (0, 3, 4, 7, 8, 11, 12, 15), (2, 6, 10, 13),
          snare_note=SIDESTICK, hat_accents=4),
    Style("Breakneck Run", "DnB", 174, 0.5, EIGHTHS, (0, 10), (4, 12), ghosts=(7, 14), kick_extra=(11,)),
]
VARIANTS = ["Intro", "Verse", "Chorus", "Fill 1", "Fill 2", "Ending"]


class Groove:
    def __init__(self, style, rnd):
        self.style, self.rnd = style, rnd
        self.events = []  # (tick, note, velocity)

    def tick(self, bar, step):
        """Off-beat sixteenths come late by the style's swing."""
        t = bar * self.style.steps * STEP + step * STEP
        if step % 2:
            t += int(round((self.style.swing - 0.5) * STEP))
        return t

    def hit(self, bar, step, note, vel):
        vel = max(1, min(127, int(vel + self.rnd.randint(-4, 4))))
        self.events.append((self.tick(bar, step), note, vel))

    def hats(self, bar, note, steps=None, base=92):
        s = self.style
        for step in steps if steps is not None else s.hat:
            accent = step % (16 // s.hat_accents if s.hat_accents else 16) == 0
            n = HH_OPEN if (note == HH_CLOSED and step in s.open_on) else note
            self.hit(bar, step, n, base + (18 if accent else 0) - (20 if step % 2 else 0))

    def backbeat(self, bar, steps=None, vel=108):
        s = self.style
        for step in steps if steps is not None else s.snare:
            self.hit(bar, step, s.snare_note, vel)
        for step in s.ghosts:
            self.hit(bar, step, SNARE, 34)

    def kicks(self, bar, extra=False, steps=None):
        s = self.style
        for step in sorted(set(steps if steps is not None else s.kick) | set(s.kick_extra if extra else ())):
            self.hit(bar, step, KICK, 112)

    def tom_run(self, bar, first_step, notes):
        for i, note in enumerate(notes):
            self.hit(bar, first_step + i, note, 88 + 3 * i)


def build(style, variant, rnd):
    """The events and the bar count of one variation."""
    g = Groove(style, rnd)
    steps = style.steps
    if variant == "Intro":
        g.hats(0, HH_CLOSED, base=70)
        g.kicks(0, steps=(0,))
        g.hats(1, HH_CLOSED, base=80)
        g.kicks(1)
        g.backbeat(1, steps=(steps - 4,))
        return g, 2
    if variant == "Verse":
        for bar in range(2):
            g.hats(bar, HH_CLOSED)
            g.kicks(bar, extra=bar == 1)
            g.backbeat(bar)
        return g, 2
    if variant == "Chorus":
        for bar in range(2):
            if bar == 0:
                g.hit(bar, 0, CRASH, 118)
            if style.chorus_hat == CRASH:
                g.hats(bar, HH_OPEN, base=96)
            else:
                g.hats(bar, style.chorus_hat, base=96)
            g.kicks(bar, extra=True)
            g.backbeat(bar, vel=118)
        return g, 2
    if variant == "Fill 1":
        half = steps // 2
        g.hats(0, HH_CLOSED, steps=[s for s in style.hat if s < half])
        g.kicks(0, steps=[s for s in style.kick if s < half])
        g.backbeat(0, steps=[s for s in style.snare if s < half])
        g.tom_run(0, half, [SNARE, SNARE, TOM_HI, TOM_HI, TOM_MID, TOM_MID, TOM_LO, TOM_LO][: steps - half])
        return g, 1
    if variant == "Fill 2":
        notes = [SNARE, TOM_HI, TOM_HI, TOM_MID, SNARE, TOM_MID, TOM_LO, TOM_LO]
        for step in range(steps):
            g.hit(0, step, notes[step % len(notes)], 70 + 3 * step)
            if step % 4 == 0:
                g.hit(0, step, KICK, 100)
        return g, 1
    if variant == "Ending":
        g.hit(0, 0, CRASH, 124)
        g.hit(0, 0, KICK, 120)
        g.hit(0, 4, SNARE, 90)
        g.hit(0, 6, SNARE, 100)
        g.hit(0, 8, CRASH, 127)
        g.hit(0, 8, KICK, 124)
        return g, 1
    raise ValueError(variant)


def midi_bytes(groove, bars, name):
    s = groove.style
    mid = mido.MidiFile(ticks_per_beat=TPQ, type=0)
    tr = mido.MidiTrack()
    mid.tracks.append(tr)
    tr.append(mido.MetaMessage("track_name", name=name, time=0))
    tr.append(mido.MetaMessage("set_tempo", tempo=mido.bpm2tempo(s.tempo), time=0))
    tr.append(mido.MetaMessage("time_signature", numerator=s.beats, denominator=4, time=0))
    msgs = []
    for tick, note, vel in groove.events:
        msgs.append((tick, 1, note, mido.Message("note_on", channel=CH, note=note, velocity=vel)))
        msgs.append((tick + STEP // 2, 0, note, mido.Message("note_off", channel=CH, note=note, velocity=0)))
    msgs.sort(key=lambda m: (m[0], m[1], m[2]))
    now = 0
    for tick, _, _, msg in msgs:
        tr.append(msg.copy(time=tick - now))
        now = tick
    tr.append(mido.MetaMessage("end_of_track", time=max(0, bars * s.steps * STEP - now)))
    out = io.BytesIO()
    mid.save(file=out)
    return out.getvalue()


def measure(datas):
    """The feel columns of each groove (MIDI file bytes), by the library's own analysis."""
    if not datas:
        return []
    text = "".join(d.hex().upper() + "\n" for d in datas)
    out = subprocess.run([TOOL], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    columns = []
    for line in out[: len(datas)]:
        cells = line.split()
        columns.append([float(c) for c in cells[:3]] + [int(c) for c in cells[3:]])
    if len(columns) != len(datas):
        raise RuntimeError("pelmor-groove-columns gave %d answers for %d grooves" % (len(columns), len(datas)))
    return columns


def quoted(text):
    return '"' + text.replace('"', '""') + '"'


def row(style, variant, rnd, group=None, file_stem=None):
    """A row's cells, with the feel columns (11 to 18) left for measure()."""
    group = group or style.group
    groove, bars = build(style, variant, rnd)
    stem = file_stem or (group + " " + variant).replace(" ", "_")
    data = midi_bytes(groove, bars, group + " " + variant)
    is_fill = variant.startswith("Fill") or variant == "Ending"
    cells = [quoted(stem + ".mid"), quoted(group), quoted(variant), quoted("true" if variant == "Verse" else "false"),
             quoted(LIBRARY), quoted(PRODUCT_ID), quoted(style.category), quoted(style.time_sign),
             "%f" % style.tempo, quoted("false" if is_fill else "true"), quoted("true" if is_fill else "false"),
             None, None, None, None, None, None, None, None, quoted("false"), hashlib.md5(data).hexdigest(),
             data.hex().upper()]
    return cells, data


def lines(rows):
    """The rows as CSV lines, their feel columns measured."""
    out = []
    for (cells, _), (swing, complexity, intensity, hh_type, sn_type, hh, sn, kk) in zip(
            rows, measure([data for _, data in rows])):
        cells[11:19] = ["%f" % swing, "%f" % complexity, "%f" % intensity, str(hh_type), str(sn_type), str(hh),
                        str(sn), str(kk)]
        out.append(",".join(cells) + "\n")
    return "".join(out)


def header():
    return ",".join(COLUMNS) + "\n" + ",".join(TYPES) + "\n"


def demo_library():
    rnd = random.Random(20)
    return header() + lines([row(style, variant, rnd) for style in STYLES for variant in VARIANTS])


def many(count):
    """count grooves: the styles at other tempos and feels, in numbered groups of six."""
    rnd = random.Random(10000)
    rows = []
    for i in range(count):
        base = STYLES[(i // len(VARIANTS)) % len(STYLES)]
        number = i // len(VARIANTS)
        if i % len(VARIANTS) == 0:
            varied = Style(base.group, base.category, rnd.randint(70, 180),
                           rnd.choice((0.5, 0.5, 0.58, 0.62, 0.67)), base.hat, base.kick, base.snare, base.beats,
                           base.snare_note, base.ghosts, base.hat_accents, base.open_on, base.chorus_hat,
                           base.kick_extra)
        group = "%s %d" % (base.group, number)
        rows.append(row(varied, VARIANTS[i % len(VARIANTS)], rnd, group=group))
    return header() + lines(rows)


def main(argv):
    global TOOL
    argv = list(argv)
    if len(argv) >= 3 and argv[1] == "--tool":
        TOOL = argv[2]
        del argv[1:3]
    if len(argv) >= 3 and argv[1] == "--count":
        text = many(int(argv[2]))
        path = argv[3] if len(argv) > 3 else "MidiDb.csv"
    else:
        text = demo_library()
        path = argv[1] if len(argv) > 1 else "content/demo/beats/MidiDb.csv"
    with open(path, "w", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
