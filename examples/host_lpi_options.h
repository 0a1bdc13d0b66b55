// The command-line options of local polynomial interpolation (--model
// lpi): the order of the local polynomial, the kernel and its bandwidth,
// the taper of the neighbourhood's edge, the stabilisation of the local
// plane and an optional line layer of barriers. --radius is the
// neighbourhood distance; --neighbours, when given, keeps at most that many
// nearest points within it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace host {

struct HostOptions;

struct LpiOptions {
  int32_t order = -1;   // 0 (weighted mean) or 1 (local plane); -1 not given
  int32_t kernel = -1;  // 1 to 10; -1 not given
  double bandwidth = std::numeric_limits<double>::quiet_NaN();
  double taper = 0.0;        // t: weights taper from (1 - t) d to (1 + t) d
  double stability = 0.5;    // strength of the local plane's stabilisation
  std::string barriersPath;  // a line layer; empty: none
  std::string firstGiven;    // the first lpi option on the command line, for messages
  bool neighboursGiven = false;
};

// Takes argv[i] when it is one of the options above (advancing i past its
// value): 1; 0 when it is not; -1 with a message for a bad value.
int ParseLpiOption(int argc, const char* const* argv, int& i, LpiOptions& lpi, std::string& error);

// The rules across options once all are read: --model lpi needs --order,
// --kernel, --bandwidth and --radius and takes points on the plane only,
// one sector, no --power, --variogram or --anisotropy, and no --neighbours
// with --barriers; the lpi options are refused for the other models. False
// with a message.
bool CheckLpiOptions(const HostOptions& options, bool sawPower, bool sawVariogram, std::string& error);

}  // namespace host
