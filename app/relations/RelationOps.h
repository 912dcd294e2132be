#pragma once
// The formulas of the relation kinds: plain float functions of the input values. The
// relation evaluator reads the input rows, calls one of these and writes the result; tests
// and the benchmarks call them directly. All arithmetic is in 32-bit floats and nothing is
// clamped or rounded unless the formula says so.
#include <cstdint>

namespace RelationOps {

// k·x / ((2k − 1)·x + 1 − k): 0 and 1 stay where they are, bendCurve(0.5, k) = k, k = 0.5 is
// the identity. The end points are returned exactly, also for the k whose formula gives 0/0
// there (k = 1 at 0, k = 0 at 1); a zero denominator elsewhere gives what float gives.
float bendCurve(float x, float k);

// Gain (linear) to a slider position 0..1: inverts the slider taper for gains up to +10 dB.
float gainToSlider(float gain);
// Decibels to a slider position; d is limited to -600..10 first.
float dbToSlider(float db);
// Gain (linear) to a knob position 0..1: inverts the knob taper.
float gainToKnob(float gain);
// A knob position to a gain: minGain dB at 0, 0 dB at 0.5, maxGain dB at 1, each half
// shaped by its curve.
float knobToAnyGain(float v, float minGain, float maxGain, float minCurve, float maxCurve);

// The kinds k and s use the knob and slider tapers of the model (Model::taperGain10 and
// Model::taperGain9), l and t the two inverses above, c copies.
float add(float a, float b);
float mul(float a, float b);
float mulBipolarA(float a, float b);
float mulBipolarAB(float a, float b);
float mulMixInv(float a, float b);
// M: each input bent by its curve unless that curve is exactly 0.5.
float mulTriple(float a, float b, float c, float curveA, float curveB, float curveC);
// X: LEFT and RIGHT of a triangle cross-fade (both 1 at 0.5).
void triangleCrossFade(float v, float& left, float& right);
// f: v mapped from fromMin..fromMax (clamped, NaN as the bottom) through the curve onto toMin..toMax.
float fromTo(float v, float fromMin, float fromMax, float toMin, float toMax, float curve);
// F: the lower half of v onto toMin..toMid, the upper half onto toMid..toMax.
float fromToKnob(float v, float toMin, float toMid, float toMax, float minCurve, float maxCurve);
// q: with a step of 1 or more, v × step rounded half up toward zero; with a smaller step,
// v rounded the same way and scaled by the step.
float quantized(float v, float step);
// b: v modulated by m in one of eight styles chosen by s, then clamped.
float modulateAndClamp(float v, float m, float s);

}  // namespace RelationOps
