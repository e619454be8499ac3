// The codes of a QOLV image and the engine's fixed numbers, named once: the engine, the image
// writer, the compiler, the dump tool and the tests all use these names.
#pragma once

#include <cstdint>

namespace qolv {

// ------------------------------------------------------------------ pattern cells

// A 38-byte cell: 16 note columns of (note, instrument), then volume, pan and two effects.
constexpr int PatternCellBytes = 38;
constexpr int CellVolume = 32;
constexpr int CellPan = 33;
constexpr int CellEffect1 = 34;
constexpr int CellParam1 = 35;
constexpr int CellEffect2 = 36;
constexpr int CellParam2 = 37;

// Note and instrument bytes of a note column.
constexpr uint8_t NoteOff = 120;
constexpr uint8_t NoteEmpty = 121;
constexpr uint8_t InstrumentNone = 255;

// Effect command types of the effect columns; other codes do nothing.
constexpr uint8_t EffectSetLevel = 3;
constexpr uint8_t EffectLegato = 5;
constexpr uint8_t EffectSetCutoff = 8;
constexpr uint8_t EffectSampleOffset = 9;
constexpr uint8_t EffectSetReverbSend = 17;
constexpr uint8_t EffectFadeIn = 23;

// ------------------------------------------------------------------ tracks

// Track filter types (filterType, compared as a signed integer). Below FilterNone the running
// cutoff follows the cutoff but nothing filters; any other value above it runs the cutoff
// drive and filters nothing.
constexpr int32_t FilterNone = 4;            // no filter, no cutoff drive
constexpr int32_t FilterLowpassCascade = 6;  // lowpassA then lowpassB, both channels through both
constexpr int32_t FilterLowpass = 7;         // lowpassA on the left, lowpassB on the right
constexpr int32_t FilterPeaking = 13;        // the bell filter at gain −6
constexpr int32_t FilterDrive = 18;          // driveShaper with feedback amount 0.56
constexpr int32_t FilterDriveResonant = 20;  // driveShaper with feedback amount 0.96
constexpr int32_t FilterHighpass = 22;       // highpassA on the left, highpassB on the right

// ------------------------------------------------------------------ instruments and zones

// Instrument kinds. A kind n of InstrumentKindBorrow or more is a patch instrument that plays
// the zones (and rowSync) of instrument n − InstrumentKindBorrow.
constexpr uint8_t InstrumentKindSample = 0;  // zones only, no patch
constexpr uint8_t InstrumentKindPatch = 1;   // a patch with its own zones
constexpr uint8_t InstrumentKindBorrow = 2;

// Zone loop modes; other values play as LoopModeOff.
constexpr int8_t LoopModeOff = 0;
constexpr int8_t LoopModeForward = 1;
constexpr int8_t LoopModePingPong = 2;

// Zone sample formats: SampleFormatFull is stored at the playback rate, every other format at
// half of it and upsampled on load.
constexpr uint8_t SampleFormatFull = 3;

// The sample path's state of a voice slot.
constexpr int32_t SampleStateIdle = 0;
constexpr int32_t SampleStatePlaying = 1;
constexpr int32_t SampleStateReleasing = 2;

// ------------------------------------------------------------------ instrument patch

constexpr int PatchBytes = 260;

// Waveform codes of PatchWave1 / PatchWave2. Other codes play as WaveOff.
constexpr uint8_t WaveSine = 0;
constexpr uint8_t WaveSaw = 1;
constexpr uint8_t WaveOff = 4;
constexpr uint8_t WaveSample = 5;

// Byte offsets of the patch fields (unaligned little-endian; read them with memcpy).
constexpr int PatchWave1 = 0;
constexpr int PatchWave2 = 1;
constexpr int PatchShape1 = 2;
constexpr int PatchShape2 = 6;
constexpr int PatchDetuneA = 10;
constexpr int PatchDetuneB = 14;
constexpr int PatchFilterCutoff = 18;
constexpr int PatchFilterResonance = 22;
constexpr int PatchFilterMode = 26;
constexpr int PatchEnv1 = 27;  // an envelope block: attack, decay, sustain, release (floats)
constexpr int PatchEnv2 = 43;
constexpr int PatchLfo1Speed = 59;
constexpr int PatchLfo1Rate = 63;
constexpr int PatchLfo2Speed = 67;
constexpr int PatchLfo2Rate = 71;
constexpr int PatchModMatrix = 75;  // row r, column c at PatchModMatrix + 32 r + 4 c
constexpr int PatchSubLevel = 203;
constexpr int PatchSubEnabled = 207;
constexpr int PatchGlideSpeed = 208;
constexpr int PatchGlideStep = 212;
constexpr int PatchOutputGain = 220;
constexpr int PatchShaperAmount = 224;
constexpr int PatchModEnv1 = 228;
constexpr int PatchModEnv2 = 244;
// Mod matrix rows (sources) and columns (targets): a cell is a float at modCellOffset.
constexpr int ModRowMod1 = 0;
constexpr int ModRowMod2 = 1;
constexpr int ModRowEnv1 = 2;
constexpr int ModRowEnv2 = 3;
constexpr int ModToShape1 = 0;
constexpr int ModToShape2 = 1;
constexpr int ModToPitch1 = 2;
constexpr int ModToPitch2 = 3;
constexpr int ModToLevel1 = 4;
constexpr int ModToLevel2 = 5;
constexpr int ModToCutoff = 6;
constexpr int ModToResonance = 7;

constexpr int modCellOffset(int row, int column) { return PatchModMatrix + 32 * row + 4 * column; }

// Within an envelope block.
constexpr int EnvAttack = 0;
constexpr int EnvDecay = 4;
constexpr int EnvSustain = 8;
constexpr int EnvRelease = 12;

// Voice filter modes of PatchFilterMode (a signed byte): 1 and every negative value select the
// high-pass, 2 and above leave the voice unfiltered.
constexpr int8_t PatchFilterLowpass = 0;
constexpr int8_t PatchFilterHighpass = 1;
constexpr int8_t PatchFilterOff = 2;

// ------------------------------------------------------------------ the engine's numbers

// 2^32: one whole step in a 32.32 read position.
constexpr double FixedOne = 4294967296.0;

// 1/32767 rounded to float: the 16-bit scale back to full scale 1.
constexpr float OneOver32767 = 3.0518509e-05f;

// Where the stereo delay's write positions start; the read positions start `length` behind,
// so this is also the longest delay the ring plays as its length says.
constexpr int32_t DelayRingStart = 44100;

}  // namespace qolv
