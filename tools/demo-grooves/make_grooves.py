#!/usr/bin/python3
"""Writes the two demo grooves in the instrument's own note layout, on MIDI channel 16, where
the app's note map passes them unchanged (General MIDI on other channels is mapped to it).

pop.mid:   about one minute at 96 bpm: kick/snare backbeat with ghost notes,
           hi-hat moving between closed, half-open, open and pedal, a tom fill
           and crashes at the section changes.
dense.mid: about 30 seconds at 150 bpm: fast kicks, flams, snare and tom rolls.

Deterministic (fixed seed); run once, the .mid files are committed.
"""
import random
import sys

import mido

TPQ = 480
# The instrument's layout: 36 kick, 37-44 snare (42 side stick), 48-59 hi-hat (48 pedal,
# 49, 50 and 53 closed, 51-52 half-open, 54-59 open), 45 and 60-63 ride, toms in pairs from 71/72
# (Tom 1, the highest) down, 77/78 crash.
KICK, SIDESTICK, SNARE = 36, 42, 38
HH_CLOSED, HH_PEDAL, HH_OPEN, HH_HALF = 49, 48, 56, 51
TOM_HI, TOM_MID, TOM_LO = 71, 69, 67
CRASH, RIDE = 77, 60
CH = 15  # MIDI channel 16


class Groove:
    def __init__(self):
        self.events = []  # (tick, note, velocity, length)

    def hit(self, tick, note, vel, length=TPQ // 8):
        vel = max(1, min(127, int(vel)))
        self.events.append((max(0, int(tick)), note, vel, length))

    def write(self, path, bpm, name):
        mid = mido.MidiFile(ticks_per_beat=TPQ, type=0)
        tr = mido.MidiTrack()
        mid.tracks.append(tr)
        tr.append(mido.MetaMessage("track_name", name=name, time=0))
        tr.append(mido.MetaMessage("set_tempo", tempo=mido.bpm2tempo(bpm), time=0))
        tr.append(mido.MetaMessage("time_signature", numerator=4, denominator=4, time=0))
        msgs = []
        for tick, note, vel, length in self.events:
            msgs.append((tick, 1, mido.Message("note_on", channel=CH, note=note, velocity=vel)))
            msgs.append((tick + length, 0, mido.Message("note_off", channel=CH, note=note, velocity=0)))
        msgs.sort(key=lambda m: (m[0], m[1], m[2].note))
        now = 0
        for tick, _, msg in msgs:
            tr.append(msg.copy(time=tick - now))
            now = tick
        tr.append(mido.MetaMessage("end_of_track", time=TPQ))
        mid.save(path)


def pop(path):
    rnd = random.Random(1)
    g = Groove()
    bar = 4 * TPQ
    sixteenth = TPQ // 4
    bars = 24  # 24 bars at 96 bpm = 60 s
    for b in range(bars):
        t0 = b * bar
        section = b // 8
        fill_bar = b % 8 == 7
        if b % 8 == 0:
            g.hit(t0, CRASH, 118)
        # hi-hat: closed in verse, half-open in the second section, open accents in the third
        for s in range(16 if not fill_bar else 8):
            t = t0 + s * sixteenth
            if s % 2 == 0:
                vel = 96 if s % 4 == 0 else 72
                if section == 0:
                    note = HH_CLOSED
                elif section == 1:
                    note = HH_HALF if s % 8 == 4 else HH_CLOSED
                else:
                    note = HH_OPEN if s == 14 else HH_CLOSED
                g.hit(t + rnd.randint(-6, 6), note, vel + rnd.randint(-6, 6))
            else:
                g.hit(t + rnd.randint(-6, 6), HH_CLOSED, 40 + rnd.randint(-6, 6))
        if section == 2:
            g.hit(t0 + 3 * TPQ + 3 * sixteenth, HH_PEDAL, 70)  # foot closes the open hat
        # kick
        for s in (0, 6, 8, 11) if section else (0, 8, 10):
            g.hit(t0 + s * sixteenth, KICK, 110 + rnd.randint(-8, 4))
        # backbeat and ghost notes
        if not fill_bar:
            for beat in (1, 3):
                g.hit(t0 + beat * TPQ, SNARE if section else SIDESTICK if b % 2 else SNARE, 112)
            for s in (3, 7, 10, 15):
                g.hit(t0 + s * sixteenth + rnd.randint(-4, 4), SNARE, 28 + rnd.randint(0, 14))
        else:
            g.hit(t0 + TPQ, SNARE, 110)
            toms = [TOM_HI, TOM_HI, TOM_MID, TOM_MID, TOM_LO, TOM_LO, TOM_LO, KICK]
            for i, note in enumerate(toms):
                g.hit(t0 + 2 * TPQ + i * sixteenth, note, 90 + i * 4)
    g.hit(bars * bar, CRASH, 124, TPQ)
    g.hit(bars * bar, KICK, 120)
    g.write(path, 96, "Demo pop groove")


def dense(path):
    rnd = random.Random(2)
    g = Groove()
    bar = 4 * TPQ
    thirtysecond = TPQ // 8
    sixteenth = TPQ // 4
    bars = 19  # 19 bars at 150 bpm = 30.4 s
    for b in range(bars):
        t0 = b * bar
        g.hit(t0, CRASH if b % 4 == 0 else RIDE, 120 if b % 4 == 0 else 100)
        for s in range(8):
            g.hit(t0 + s * 2 * sixteenth, RIDE, 84 + (20 if s % 2 == 0 else 0) + rnd.randint(-5, 5))
        for s in range(16):
            if s % 2 == 0 or rnd.random() < 0.4:
                g.hit(t0 + s * sixteenth, KICK, 100 + rnd.randint(-10, 10))
        # flams on the backbeat: soft grace note 20 ticks ahead
        for beat in (1, 3):
            t = t0 + beat * TPQ
            g.hit(t - 20, SNARE, 50)
            g.hit(t, SNARE, 120)
        # snare roll in the last beat, alternating with a tom roll every other bar
        roll_note = SNARE if b % 2 == 0 else (TOM_HI, TOM_MID, TOM_LO)[b % 3]
        for i in range(8):
            g.hit(t0 + 3 * TPQ + i * thirtysecond, roll_note, 60 + i * 8)
        g.hit(t0 + 2 * TPQ + sixteenth, HH_PEDAL, 80)
        g.hit(t0 + 2 * TPQ + 3 * sixteenth, HH_OPEN, 96)
    g.hit(bars * bar, CRASH, 127, TPQ)
    g.hit(bars * bar, KICK, 127)
    g.write(path, 150, "Demo dense groove")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "content/demo/grooves"
    pop(out + "/pop.mid")
    dense(out + "/dense.mid")
