// The example host's options of geographically weighted regression (--model
// gwr): the kernel, one way to set the neighbourhood (a fixed bandwidth, a
// number of nearest neighbours, or an optimised bandwidth), the
// condition-number limit, the explanatory fields of a layer and what the
// grid holds. ParseGwrOption reads one of them; CheckGwrOptions checks them
// together once the command line is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

enum class GwrResult { kCoefficient, kStandardError, kCondition, kLocalR2 };

struct GwrOptions {
  bool given = false;                    // any of the options below
  std::vector<std::string> explanatory;  // --explanatory F1,F2 (vector layers)
  int32_t kernel = 2;                    // --kernel 1..10
  double bandwidth = 0.0;                // --bandwidth H (> 0 when given)
  bool neighboursGiven = false;          // --neighbours N: the N nearest, adaptive
  std::string optimise;                  // --optimise cv|aicc: the bandwidth
  bool conditionLimit = true;            // --condition-limit L|off
  double conditionLimitValue = 30.0;
  GwrResult result = GwrResult::kCoefficient;  // --result
  int32_t resultIndex = 0;  // coefficient:J, stderr:J: 0 the intercept, then the explanatory variables
};

// The most neighbours a local regression takes.
inline constexpr int32_t kGwrMaxNeighbours = 1000;

// True when arg is one of these options.
bool IsGwrOption(const std::string& arg);
// Reads the option at argv[i] (and its value, advancing i). False with a
// message.
bool ParseGwrOption(int argc, const char* const* argv, int& i, GwrOptions& options, std::string& error);
// The options together with the shared ones of the command line: exactly
// one of --bandwidth, --neighbours (at most 1000) and --optimise; no
// options of the other models. False with a message.
bool CheckGwrOptions(const GwrOptions& options, int32_t neighbours, bool otherModelOptions, std::string& error);

// The usage lines of these options.
const char* GwrUsageText();

}  // namespace host
