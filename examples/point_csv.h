// Measured points as CSV text: reading a host's file (three numbers a row,
// an optional header line) and writing the reproducible synthetic data set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct MeasuredPoint {
  double x;  // or longitude, degrees
  double y;  // or latitude, degrees
  double value;
};

// Reads every row "x,y,value" (spaces around the numbers, blank lines,
// lines starting with '#' and Windows line ends are allowed). The first
// non-blank line is skipped when it is not numeric (a header). With sphere
// set the rows are longitude, latitude: a latitude outside [-90, 90] or a
// longitude outside [-360, 360] is refused. A file that looks like UTF-16
// text (a byte order mark, or a NUL in every other byte) is refused as
// such. False with a message naming the file, and the line for a bad row.
bool ReadPointsCsv(const std::string& path, bool sphere, std::vector<MeasuredPoint>& points, std::string& error);

// Writes n points of a smooth field with a little noise, the same for the
// same seed: planar in [0, 1000)^2, on the sphere longitude in [-30, 30),
// latitude in [-50, 50). With a header line. False with a message.
bool WriteSyntheticPointsCsv(const std::string& path, int64_t n, bool sphere, uint64_t seed, std::string& error);

}  // namespace host
