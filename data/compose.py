#!/usr/bin/env python3
"""Writes data/song.qsong, the embedded song "Harbour Lights".

The song is composed here on one timeline of sixteenth-note rows and written out as one
64-row pattern per four bars. Run it after changing the music:

    python3 data/compose.py            # rewrites data/song.qsong beside this file

song.qsong is the source the build compiles; this script is only the composer's notebook.
"""

import os
import sys

MASTER = "0.82"
ROWS_PER_BAR = 16
BARS_PER_PATTERN = 4
PATTERN_ROWS = ROWS_PER_BAR * BARS_PER_PATTERN

# Sections, four bars each, in play order.
SECTIONS = ["intro A", "intro B", "main A", "main B", "variation", "break", "main C", "turnaround"]
BARS = len(SECTIONS) * BARS_PER_PATTERN
TOTAL_ROWS = BARS * ROWS_PER_BAR

NAMES = ["C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"]


def midi(name):
    """'A3' or 'C#5' (scientific pitch) to a MIDI number."""
    step = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}[name[0]]
    rest = name[1:]
    if rest.startswith("#"):
        step += 1
        rest = rest[1:]
    elif rest.startswith("b"):
        step -= 1
        rest = rest[1:]
    return (int(rest) + 1) * 12 + step


def engine_note(m):
    # The engine's note 48 plays a table oscillator at about 65 Hz (C2, MIDI 36).
    return m + 12


def note_name(n):
    return NAMES[n % 12] + str(n // 12)


# ---------------------------------------------------------------- tracks

class Track:
    def __init__(self, name, columns, settings):
        self.name = name
        self.columns = columns
        self.settings = settings
        # row -> {"notes": {col: (note, ins)}, "vol": int|None, "pan": int|None, "fx": [str, ...]}
        self.cells = {}

    def cell(self, row):
        return self.cells.setdefault(row, {"notes": {}, "vol": None, "pan": None, "fx": []})

    def note(self, row, m, ins, length=None, col=0, level=None):
        """A note at row (MIDI number m); length in rows adds a note-off when the column is free there."""
        c = self.cell(row)
        c["notes"][col] = (engine_note(m), ins)
        if level is not None:
            self.fx(row, "SetLevel:%02X" % level)
        if length is not None:
            end = row + length
            if end < TOTAL_ROWS:
                self.pending_offs.append((end, col))

    def off(self, row, col=0):
        self.pending_offs.append((row, col))

    def fx(self, row, text):
        c = self.cell(row)
        if text not in c["fx"]:
            c["fx"].append(text)

    def resolve_offs(self):
        for row, col in self.pending_offs:
            c = self.cell(row)
            if col not in c["notes"]:
                c["notes"][col] = ("===", None)
        self.pending_offs = []


TRACKS = []


def track(name, columns=1, **settings):
    t = Track(name, columns, settings)
    t.pending_offs = []
    TRACKS.append(t)
    return t


kick = track("kick", voiceCount=1, pan=0.5)
snare = track("snare", voiceCount=1, pan=0.52, reverbSend=0.16)
hats = track("hats", voiceCount=1, pan=0.62)
shaker = track("shaker", voiceCount=1, pan=0.42)
perc = track("perc", voiceCount=2, pan=0.3, delaySend=30, reverbSend=0.12)
bass = track("bass", voiceCount=1, pan=0.5)
pad = track("pad", columns=4, voiceCount=8, pan=0.5, filterType=7, resonance=36, cutoff=12,
            cutoffSlide=3.0e-05, lfoEnabled="on", lfoRate=0.0016, lfoDepth=5,
            reverbSend=0.3, delaySend=0,
            chorusEnabled="on", chorusInputGain=0.7, chorusPhaseOffset=1.5707964,
            chorusRate=7.0e-05, chorusDepth=0.003, chorusFeedback=0.2, chorusDelay=700)
arp = track("arp", voiceCount=3, pan=0.64, delaySend=38, reverbSend=0.22)
lead = track("lead", voiceCount=1, pan=0.46, delaySend=26, reverbSend=0.24)
bell = track("bell", voiceCount=4, pan=0.36, delaySend=30, reverbSend=0.34)

# Instrument numbers.
I_KICK, I_SNARE, I_HAT, I_SHAKER, I_RIM, I_CONGA, I_BASS, I_PAD, I_ARP, I_LEAD, I_BELL = range(11)

# ---------------------------------------------------------------- harmony

# One chord per bar (two where a bar holds a pair), as four pad voices low to high,
# a bass root and an arpeggio set.
CHORDS = {
    "Am7": (["A3", "C4", "E4", "G4"], "A2"),
    "Fmaj7": (["A3", "C4", "E4", "F4"], "F2"),
    "Dm7": (["A3", "C4", "D4", "F4"], "D2"),
    "Esus4": (["A3", "B3", "D4", "E4"], "E2"),
    "E7": (["G#3", "B3", "D4", "E4"], "E2"),
    "G6": (["G3", "B3", "D4", "E4"], "G2"),
    "Em7": (["G3", "B3", "D4", "E4"], "E2"),
    "C": (["G3", "C4", "E4", "G4"], "C3"),
    "G": (["G3", "B3", "D4", "G4"], "G2"),
}

MAIN = [["Am7"], ["Fmaj7"], ["Dm7"], ["Esus4", "E7"]]
VARIATION = [["Fmaj7"], ["G6"], ["Em7"], ["Am7"]]
BREAK = [["Fmaj7"], ["C"], ["G"], ["Esus4", "E7"]]

PROGRESSION = {
    "intro A": MAIN, "intro B": MAIN, "main A": MAIN, "main B": MAIN,
    "variation": VARIATION, "break": BREAK, "main C": MAIN, "turnaround": MAIN,
}


def chord_at(bar):
    section = SECTIONS[bar // BARS_PER_PATTERN]
    return PROGRESSION[section][bar % BARS_PER_PATTERN]


def bar_start(bar):
    return bar * ROWS_PER_BAR


def section_bars(name):
    i = SECTIONS.index(name)
    return range(i * BARS_PER_PATTERN, (i + 1) * BARS_PER_PATTERN)


# ---------------------------------------------------------------- pad

def write_pad():
    held = [None] * 4
    for bar in range(BARS):
        chords = chord_at(bar)
        for k, name in enumerate(chords):
            row = bar_start(bar) + k * (ROWS_PER_BAR // len(chords))
            voices = [midi(n) for n in CHORDS[name][0]]
            for col, m in enumerate(voices):
                if held[col] != m:  # common tones keep sounding
                    pad.note(row, m, I_PAD, col=col)
                    held[col] = m
    # The turnaround's last chord fades into the intro's first: restrike nothing there.


def write_pad_filter():
    # Cutoff targets per section (track cutoff = parameter x 0.5); the running cutoff slides.
    plan = {
        "intro A": [(0, 0x28), (32, 0x3C)],
        "intro B": [(0, 0x50)],
        "main A": [(0, 0x5C)],
        "main B": [(0, 0x64)],
        "variation": [(0, 0x70)],
        "break": [(0, 0x38), (32, 0x60), (48, 0x80)],
        "main C": [(0, 0x6C)],
        "turnaround": [(0, 0x58), (32, 0x40), (48, 0x28)],
    }
    for s, name in enumerate(SECTIONS):
        for row, p in plan[name]:
            pad.fx(s * PATTERN_ROWS + row, "SetCutoff:%02X" % p)


# ---------------------------------------------------------------- bass

# (row in bar, degree, length): degree 0 root, 12 octave, 7 fifth, 10 minor seventh.
BASS_GROOVE = [(0, 0, 3), (3, 0, 2), (6, 12, 2), (10, 0, 2), (12, 7, 2), (14, 12, 1)]
BASS_INTRO = [(0, 0, 6), (6, 12, 2), (10, 0, 4)]
BASS_BREAK = [(0, 0, 12), (12, 7, 4)]
# Variation: longer connected notes that glide into one another.
BASS_SLIDE = [(0, 0, 4), (4, 12, 2), (6, 7, 2), (8, 0, 3), (11, 0, 1), (12, 7, 2), (14, 12, 2)]


def write_bass():
    for bar in range(BARS):
        section = SECTIONS[bar // BARS_PER_PATTERN]
        if section == "intro A":
            continue
        if section == "intro B":
            groove = BASS_INTRO if bar % 4 < 2 else BASS_GROOVE
        elif section == "break":
            groove = BASS_BREAK
        elif section == "variation":
            groove = BASS_SLIDE
        else:
            groove = BASS_GROOVE
        chords = chord_at(bar)
        for row, degree, length in groove:
            k = 0 if len(chords) == 1 or row < 8 else 1
            root = midi(CHORDS[chords[k]][1])
            m = root + degree
            if section == "variation":
                bass.note(bar_start(bar) + row, m, I_BASS)  # legato: no gaps, so it glides
            else:
                bass.note(bar_start(bar) + row, m, I_BASS, length)
        if section == "turnaround" and bar % 4 == 3:
            pass
    # The variation's last note stops before the break.
    bass.off(bar_start(section_bars("break")[0]) - 1)


# ---------------------------------------------------------------- drums

def write_drums():
    for bar in range(BARS):
        section = SECTIONS[bar // BARS_PER_PATTERN]
        b = bar_start(bar)
        pos = bar % 4
        # Kick: four on the floor from intro B on, not in the break, thinning out at the end.
        if section in ("intro B", "main A", "main B", "variation", "main C", "turnaround"):
            if section == "turnaround" and pos == 3:
                kick.note(b, DRUM, I_KICK)
                kick.note(b + 8, DRUM, I_KICK, level=0xA0)
            else:
                for r in (0, 4, 8, 12):
                    kick.note(b + r, DRUM, I_KICK)
        if section == "break" and pos == 3:
            kick.note(b, DRUM, I_KICK)
        # Snare on two and four; a ghost note before every fourth bar's turn.
        if section in ("main A", "main B", "variation", "main C"):
            snare.note(b + 4, DRUM, I_SNARE, level=0xE0)
            snare.note(b + 12, DRUM, I_SNARE, level=0xE0)
            if pos == 3:
                snare.note(b + 15, DRUM, I_SNARE, level=0x50)
            elif pos == 1:
                snare.note(b + 14, DRUM, I_SNARE, level=0x38)
        if section == "turnaround" and pos < 2:
            snare.note(b + 12, DRUM, I_SNARE, level=0x90)
        if section == "break" and pos == 3:
            # A soft roll that grows into main C.
            for i, r in enumerate(range(8, 16)):
                snare.note(b + r, DRUM, I_SNARE, level=0x30 + i * 0x14)
        # Offbeat hats.
        if section in ("intro B", "main A", "main B", "variation", "main C", "turnaround"):
            for r in (2, 6, 10, 14):
                level = 0x90 if section == "intro B" else 0xB8
                if section == "turnaround" and pos == 3 and r > 8:
                    continue
                hats.note(b + r, DRUM, I_HAT, level=level)
            if section in ("main B", "main C"):
                hats.note(b + 15, DRUM, I_HAT, level=0x50)
        # Shaker sixteenths everywhere but the first bar of the break.
        if not (section == "break" and pos == 0):
            for r in range(16):
                accent = {0: 0x70, 2: 0xA8, 4: 0x60, 6: 0xA8, 8: 0x70, 10: 0xA8, 12: 0x60, 14: 0xA8}
                level = accent.get(r, 0x48)
                if section in ("intro A", "break"):
                    level = level * 3 // 4
                shaker.note(b + r, DRUM, I_SHAKER, level=level)
        # Percussion: a rim on the "and" of beat one and three, congas answering.
        if section in ("main A", "main B", "main C", "variation"):
            perc.note(b + 3, DRUM, I_RIM, level=0x90)
            perc.note(b + 11, DRUM, I_RIM, level=0x70)
            if pos % 2 == 1:
                perc.note(b + 7, midi("A1"), I_CONGA, level=0xA0)
                perc.note(b + 9, midi("E2"), I_CONGA, level=0x80)
                perc.note(b + 13, midi("A1"), I_CONGA, level=0x90)
        if section == "break" and pos in (1, 2):
            perc.note(b + 7, midi("A1"), I_CONGA, level=0x70)
            perc.note(b + 13, midi("E2"), I_CONGA, level=0x60)


# ---------------------------------------------------------------- arpeggio

DRUM = midi("C2")  # engine note 48: drum samples play at their stored rate

ARP_ORDER = [0, 1, 2, 3, 4, 2, 3, 1]  # eighth notes over the chord (4 = top note an octave up)


def write_arp():
    for bar in range(BARS):
        section = SECTIONS[bar // BARS_PER_PATTERN]
        if section in ("main B", "main C"):
            continue  # the lead takes the space; the arp returns in the variation
        chords = chord_at(bar)
        for i, idx in enumerate(ARP_ORDER):
            row = i * 2
            k = 0 if len(chords) == 1 or row < 8 else 1
            tones = [midi(n) + 12 for n in CHORDS[chords[k]][0]]
            tones.append(tones[0] + 12)
            level = 0xC0 if i % 2 == 0 else 0x90
            if section == "break" and bar % 4 == 0:
                level = level * 2 // 3
            arp.note(bar_start(bar) + row, tones[idx], I_ARP, 2, level=level)


# ---------------------------------------------------------------- melodies

# (bar, row, note, length) within four bars.
MELODY_A = [
    (0, 0, "A4", 2), (0, 2, "C5", 2), (0, 4, "E5", 6), (0, 10, "D5", 2), (0, 12, "C5", 4),
    (1, 0, "A4", 6), (1, 6, "G4", 2), (1, 8, "A4", 2), (1, 10, "C5", 6),
    (2, 0, "D5", 4), (2, 4, "F5", 4), (2, 8, "E5", 2), (2, 10, "D5", 2), (2, 12, "C5", 4),
    (3, 0, "B4", 8), (3, 8, "G#4", 4), (3, 12, "B4", 4),
]
MELODY_B = [
    (0, 0, "E5", 3), (0, 3, "G5", 3), (0, 6, "A5", 6), (0, 12, "G5", 2), (0, 14, "E5", 2),
    (1, 0, "E5", 4), (1, 4, "C5", 4), (1, 8, "A4", 8),
    (2, 0, "F5", 3), (2, 3, "E5", 3), (2, 6, "D5", 2), (2, 8, "C5", 4), (2, 12, "A4", 4),
    (3, 0, "B4", 4), (3, 4, "D5", 4), (3, 8, "E5", 8),
]
MELODY_VAR = [
    (0, 0, "A4", 4), (0, 4, "C5", 4), (0, 8, "E5", 8),
    (1, 0, "D5", 6), (1, 6, "E5", 2), (1, 8, "D5", 4), (1, 12, "B4", 4),
    (2, 0, "G4", 4), (2, 4, "B4", 4), (2, 8, "D5", 4), (2, 12, "E5", 4),
    (3, 0, "C5", 8), (3, 8, "B4", 4), (3, 12, "A4", 3),
]
# The bell: sparse answers in the break, a pickup at the very end that lands on the loop's first row.
BELL_BREAK = [
    (0, 0, "C6", 8), (0, 8, "A5", 4), (0, 12, "E5", 4),
    (1, 0, "G5", 8), (1, 8, "E5", 8),
    (2, 0, "D5", 4), (2, 4, "G5", 4), (2, 8, "B5", 8),
    (3, 0, "A5", 8), (3, 8, "G#5", 8),
]
BELL_INTRO = [(0, 0, "A5", 12), (1, 8, "E5", 8), (2, 8, "F5", 4), (2, 12, "E5", 4), (3, 8, "B4", 8)]
BELL_VAR = [(0, 8, "C6", 8), (1, 8, "B5", 8), (2, 8, "G5", 8), (3, 8, "E5", 8)]
BELL_PICKUP = [(3, 8, "B5", 2), (3, 10, "D6", 2), (3, 12, "E6", 2), (3, 14, "G#5", 2)]


def write_line(t, ins, melody, first_bar, transpose=0, level=None):
    for bar, row, name, length in melody:
        t.note(bar_start(first_bar + bar) + row, midi(name) + transpose, ins, length, level=level)


def write_melodies():
    write_line(lead, I_LEAD, MELODY_A, section_bars("main B")[0])
    write_line(lead, I_LEAD, MELODY_VAR, section_bars("variation")[0])
    write_line(lead, I_LEAD, MELODY_B, section_bars("main C")[0])
    write_line(bell, I_BELL, BELL_INTRO, section_bars("intro A")[0], level=0xA0)
    write_line(bell, I_BELL, BELL_VAR, section_bars("variation")[0], level=0x90)
    write_line(bell, I_BELL, BELL_BREAK, section_bars("break")[0], level=0xD0)
    write_line(bell, I_BELL, BELL_PICKUP, section_bars("turnaround")[0], level=0x90)


# ---------------------------------------------------------------- output

SONG_HEADER = """qolv-song 1
; "Harbour Lights": the embedded song of qolv. A minor, 100 beats per minute, 32 bars.
; Written by data/compose.py (the composer's notebook); this file is what the build compiles.
;
; Sections, four bars each:  intro A, intro B, main A, main B, variation, break, main C, turnaround
; Harmony:  Am7 Fmaj7 Dm7 Esus4-E7 (intro, main, turnaround), Fmaj7 G6 Em7 Am7 (variation),
;           Fmaj7 C G Esus4-E7 (break). The turnaround's E7 and a bell pickup lead back to bar 1.
; Engine note 48 (C-4) sounds at about 65 Hz, so C-4 here is the C two octaves below middle C.

song
  tempo 100
  rowsPerBeat 4
  masterVolume %(master)s
  reverbEnabled on
  reverbSize 7
  reverbDiffusion 0.5
  reverbDamping 0.32
  reverbTap 279 0.83
  reverbTap 297 0.82
  reverbTap 319 0.81
  reverbTap 338 0.8
  reverbTap 356 0.8
  reverbTap 373 0.79
  delayLengthLeft 19848      ; a dotted eighth (3 rows of 6616 frames), heard on the right
  delayLengthRight 13232     ; an eighth (2 rows), heard on the left
  delayFeedbackLeft 0.34
  delayFeedbackRight 0.3
end
"""

INSTRUMENTS = """
; ---------------------------------------------------------------- drums (generated samples)

instrument %(I_KICK)d                     ; kick: a falling sine with a click, GSM-compressed
  kind 0
  defaultLevel 1
  zone 0
    rootKey C-4
    level 0.72
    sample generate sine freq=130 freqEnd=46 pitchDecay=0.035 decay=0.1 seconds=0.55 amp=0.8 + sine freq=420 freqEnd=90 pitchDecay=0.006 decay=0.008 seconds=0.55 amp=0.25 + noise lowpass=3000 decay=0.004 seconds=0.55 amp=0.1 seed=21 gsm
  end
end

instrument %(I_SNARE)d                     ; snare: tone plus filtered noise, raw
  kind 0
  zone 0
    rootKey C-4
    level 0.75
    sample generate noise highpass=900 lowpass=8000 decay=0.085 seconds=0.5 amp=0.55 seed=3 + sine freq=215 freqEnd=175 pitchDecay=0.02 decay=0.05 seconds=0.5 amp=0.4 raw
  end
end

instrument %(I_HAT)d                     ; offbeat hat: bright noise stored at the full rate, raw
  kind 0
  sampleFormat 3
  zone 0
    rootKey C-4
    level 0.85
    sample generate noise highpass=7500 decay=0.05 seconds=0.3 amp=0.7 seed=5 + noise highpass=11000 decay=0.02 seconds=0.3 amp=0.25 seed=6 raw
  end
end

instrument %(I_SHAKER)d                     ; shaker: a stereo zone, a different noise on each side
  kind 0
  sampleFormat 3
  zone 0
    rootKey C-4
    level 0.6
    left generate noise highpass=5000 lowpass=13000 attack=0.006 decay=0.03 seconds=0.2 amp=0.7 seed=11 raw
    right generate noise highpass=5000 lowpass=13000 attack=0.009 decay=0.028 seconds=0.2 amp=0.7 seed=12 raw
  end
end

instrument %(I_RIM)d                     ; rim: a short high tone and a tick
  kind 0
  zone 0
    rootKey C-4
    level 0.3
    sample generate sine freq=1650 freqEnd=1500 pitchDecay=0.01 decay=0.012 seconds=0.12 amp=0.6 + noise highpass=2500 decay=0.004 seconds=0.12 amp=0.35 seed=8 raw
  end
end

instrument %(I_CONGA)d                     ; conga: a round falling tone, GSM-compressed
  kind 0
  zone 0
    rootKey A-3
    level 0.38
    sample generate sine freq=240 freqEnd=200 pitchDecay=0.03 decay=0.09 seconds=0.55 amp=0.75 + sine freq=480 freqEnd=400 pitchDecay=0.02 decay=0.03 seconds=0.55 amp=0.2 gsm
  end
end

; ---------------------------------------------------------------- synths

instrument %(I_BASS)d                     ; bass: sine with a sine sub, a saw bite through an enveloped low-pass
  defaultLevel 1
  patch
    wave1 sine
    wave2 saw
    subEnabled on
    subLevel 0.8
    env1 0.2 6 0.85 3          ; sine and sub
    env2 0.1 7 0.25 3          ; the saw, and the filter envelope
    mod env1 toLevel2 0.55
    mod env2 toCutoff 0.32
    filterMode lowpass
    filterCutoff 0.07
    filterResonance 0.3
    glideSpeed 0.0004          ; a short slide between connected notes
    outputGain 0.19
  end
end

instrument %(I_PAD)d                     ; pad: two detuned saws, slow envelope; the track filter moves it
  defaultLevel 1
  patch
    wave1 saw
    wave2 saw
    detuneA 0.14               ; about one beat a second between the saws
    env1 34 16 0.8 36
    env2 38 16 0.8 38
    mod env1 toLevel2 0.85
    outputGain 0.04
  end
end

instrument %(I_ARP)d                     ; arp pluck: saw and sine, a quick filter snap
  defaultLevel 1
  patch
    wave1 saw
    wave2 sine
    detuneA 0.05
    env1 0 7 0 5
    env2 0 12 0.1 7
    mod env1 toCutoff 0.42
    mod env1 toLevel2 0.9
    filterMode lowpass
    filterCutoff 0.06
    filterResonance 0.35
    outputGain 0.2
  end
end

instrument %(I_LEAD)d                     ; lead: two saws, delayed vibrato, glide between connected notes
  defaultLevel 1
  patch
    wave1 saw
    wave2 saw
    detuneA 0.11
    env1 0.4 10 0.75 7
    env2 0.6 10 0.75 7
    mod env1 toLevel2 0.6
    mod env1 toCutoff 0.12
    filterMode lowpass
    filterCutoff 0.16
    filterResonance 0.28
    modEnv1 22 0 1 8           ; vibrato fades in after about half a second
    lfo1Rate 24                ; about 4.9 Hz
    mod mod1 toPitch1 0.024
    mod mod1 toPitch2 0.024
    glideSpeed 0.0012
    outputGain 0.16
  end
end

instrument %(I_BELL)d                     ; bell: two sines a few Hz apart, gently shaped, long decay
  defaultLevel 1
  patch
    wave1 sine
    wave2 sine
    detuneA 0.6                ; about 5 Hz apart: a vibraphone-like shimmer
    env1 0 50 0 30
    env2 0 30 0 24
    mod env1 toLevel2 0.5
    shaperAmount 1.8
    outputGain 0.12
  end
end
"""


def track_block(i, t):
    lines = ["track %d                          ; %s" % (i, t.name), "  noteColumns %d" % t.columns]
    order = ["voiceCount", "cutoff", "cutoffSlide", "pan", "filterType", "resonance", "reverbSend",
             "delaySend", "lfoEnabled", "lfoRate", "lfoDepth", "chorusEnabled", "chorusInputGain",
             "chorusPhaseOffset", "chorusRate", "chorusDepth", "chorusFeedback", "chorusDelay"]
    for key in order:
        if key in t.settings:
            lines.append("  %s %s" % (key, t.settings[key]))
    lines.append("end")
    return "\n".join(lines)


def segment(t, row):
    c = t.cells.get(row)
    parts = []
    for col in range(t.columns):
        if c and col in c["notes"]:
            n, ins = c["notes"][col]
            if n == "===":
                parts.append("=== ..")
            else:
                parts.append("%s %02X" % (note_name(n), ins))
        else:
            parts.append("... ..")
    vol = c["vol"] if c else None
    pan = c["pan"] if c else None
    fx = (c["fx"] if c else [])[:2]
    while len(fx) < 2:
        fx.append(".")
    if c and len(c["fx"]) > 2:
        raise SystemExit("%s row %d: more than two effects" % (t.name, row))
    parts.append(".." if vol is None else "%02X" % vol)
    parts.append(".." if pan is None else "%02X" % pan)
    w1, w2 = t.fx_widths
    parts.append(fx[0].ljust(w1))
    parts.append(fx[1].ljust(w2))
    return " ".join(parts)


def main():
    write_pad()
    write_pad_filter()
    write_bass()
    write_drums()
    write_arp()
    write_melodies()
    for t in TRACKS:
        t.resolve_offs()
        t.fx_widths = [max([len(c["fx"][k]) for c in t.cells.values() if len(c["fx"]) > k] + [1])
                       for k in (0, 1)]

    # Options for trying things out: --master V, --only NAME,NAME (mutes the other tracks),
    # --out PATH (write elsewhere than data/song.qsong).
    args = sys.argv[1:]
    master, only, path = MASTER, None, None
    while args:
        opt, value = args[0], args[1]
        args = args[2:]
        if opt == "--master":
            master = value
        elif opt == "--only":
            only = value.split(",")
        elif opt == "--out":
            path = os.path.abspath(value)
        else:
            raise SystemExit("compose.py: unknown option " + opt)

    out = [SONG_HEADER % {"master": master}]
    for i, t in enumerate(TRACKS):
        out.append(track_block(i, t))
        out.append("")
    out.append(INSTRUMENTS % globals())
    out.append("; ---------------------------------------------------------------- arrangement\n")
    out.append("order " + " ".join(str(i) for i in range(len(SECTIONS))))
    if only:
        for p in range(len(SECTIONS)):
            out.append("play %d %s" % (p, " ".join("1" if t.name in only else "0" for t in TRACKS)))
    out.append("")
    header = "; row | " + " | ".join(t.name for t in TRACKS)
    for p, name in enumerate(SECTIONS):
        out.append("pattern %d rows %d                 ; %s" % (p, PATTERN_ROWS, name))
        out.append(header)
        for r in range(PATTERN_ROWS):
            row = p * PATTERN_ROWS + r
            if r % ROWS_PER_BAR == 0:
                bar = row // ROWS_PER_BAR
                out.append("; bar %d: %s" % (bar + 1, " ".join(chord_at(bar))))
            segs = [segment(t, row) for t in TRACKS]
            out.append("%02d | %s" % (r, " | ".join(segs)))
        out.append("end")
        out.append("")
    here = os.path.dirname(os.path.abspath(__file__))
    if path is None:
        path = os.path.join(here, "song.qsong")
    else:
        out[0] = out[0].replace("qolv-song 1\n", "qolv-song 1\n; (a trial copy)\n", 1)
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(out))
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
