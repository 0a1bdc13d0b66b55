// Conversions of the data sets on the earth: an angular position to the
// cartesian point on the spheroid, and an angle to the chord it subtends and
// back.
//
// Positions come in the host's angular unit; radiansPerUnit turns them into
// radians. The chord conversions treat the spheroid as the sphere of radius
// a: the chord of an angle theta is 2a sin(theta / 2).
//
// Every conversion answers false for an unusable spheroid (a or
// radiansPerUnit not finite or not positive; for positions also e2 outside
// [0, 1) or not finite) and then leaves its output untouched, as the planar
// storages do. Otherwise the results follow the rules below, where a false
// result still writes a bounded substitute (2a, 0 or a whole turn) so that
// a caller ignoring it gets a usable value.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>

namespace qe_ns {

// The largest latitude (radians) that is taken as the pole: pi/2 plus 16
// units in the last place (bits 0x3FF921FB54442D28).
double PoleLatitudeTolerance();

// Latitude u and longitude v (host unit) to xyz on the spheroid (a, e2).
// A latitude beyond +-pi/2 but not beyond the tolerance becomes the pole
// exactly; any other latitude outside [-pi/2, pi/2], and non-finite u or v,
// answer false with xyz untouched.
bool PositionToCartesian(double a, double e2, double radiansPerUnit, double u, double v, double* xyz);

// Angle (host unit) to chord: NaN or infinite angle: 2a and false; a
// negative angle: 0 and false; more than a whole turn: 2a and false; else
// 2a sin(theta / 2) and true.
bool AngleToChord(double a, double radiansPerUnit, double& distance, double angle);

// Chord to angle (host unit): NaN or infinite distance: a whole turn and
// false; a negative distance: 0 and false; a chord longer than 2a: a whole
// turn and false; else 2 asin(distance / 2a), never more than a whole turn,
// and true.
bool ChordToAngle(double a, double radiansPerUnit, double& angle, double distance);

}  // namespace qe_ns
