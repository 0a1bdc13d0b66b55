// The example host's options of empirical Bayesian kriging (--model ebk):
// the subset size and overlap, the number of simulated semivariograms per
// subset, the semivariogram kind and the data transformation. Parsing only;
// nothing of the library.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct HostOptions;

struct EbkOptions {
  std::string firstGiven;  // the first of the options on the command line, for messages
  uint32_t subsetSize = 100;
  double overlap = 0.5;  // the subset builder's overlap factor
  uint32_t simulations = 100;
  int32_t semivariogram = 2;   // the model's kind, 1 to 11
  int32_t transformation = 0;  // 0 none, 1 empirical, 2 log then empirical
};

// The kind's caption ("power") and the transformation's name ("empirical").
const char* EbkKindCaption(int32_t kind);
const char* EbkTransformationName(int32_t transformation);

// When argv[i] is one of the options: consumes its value, fills o and sets
// handled; false with a message for a bad value.
bool ParseEbkOption(int argc, const char* const* argv, int& i, EbkOptions& o, bool& handled, std::string& error);

// The rules across options once all are read: the options above are for
// --model ebk only, and --model ebk takes no --power, --variogram or
// --anisotropy (it fits its own semivariograms). False with a message.
bool CheckEbkOptions(const HostOptions& options, bool sawPower, bool sawVariogram, std::string& error);

}  // namespace host
