// Stand-ins for the two geodetic routines of the projection library: the
// cartesian point of a geodetic position on a spheroid, and the reduction of
// an angle to one turn around 0.
//
// The spheroid is given by its semi-major axis a and its squared
// eccentricity e2 (0 for a sphere); its surface is x^2 + y^2 + z^2/(1 - e2)
// = a^2 with the z axis through the poles and the x axis through longitude
// 0 on the equator. Cartesian coordinates are in the unit of a, in the same
// frame for every call, so that differences of two results are chords.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

namespace qe_platform {

// Writes the cartesian coordinates of the point at latitude and longitude
// (radians) and height (unit of a, along the normal) above the spheroid
// (a, e2). Returns 0. Returns 1 and leaves the outputs untouched when an
// argument is not finite, a <= 0, e2 is outside [0, 1), the latitude lies
// outside [-pi/2, pi/2] or an output pointer is null.
int qv_curv_to_cart(double a, double e2, double latitude, double longitude, double height, double* x,
                    double* y, double* z);

// The angle (radians) reduced by whole turns of 2 pi to [-pi, pi]; the
// reduction is exact (remainder with respect to the double 2 pi). NaN for a
// non-finite angle.
double qv_delta(double angle);

}  // namespace qe_platform
