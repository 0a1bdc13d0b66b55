/*
 * Reads the gwr options one at a time and later judges them together. ParseHostOptions asks
 * IsGwrOption about an argument, hands a match to ParseGwrOption, and calls CheckGwrOptions once
 * the whole line is read and the model is known to be gwr. The struct's initial values double as
 * marks for options not given, which the final check counts. The number of neighbours is shared
 * with other models, so it is stored outside GwrOptions and passed in.
 */
#include "host_gwr_options.h"

#include <cmath>

#include "host_options.h"
#include "option_values.h"

namespace host {
namespace {

bool Index(const std::string& text, int32_t& index) {
  int64_t value = 0;
  // The upper bound keeps the cast to 32 bits exact. It does not compare J with the number of
  // explanatory variables, as no data has been read at this point.
  if (!ParseInt64(text, value) || value < 0 || value > 100000) return false;
  index = static_cast<int32_t>(value);
  return true;
}

}  // namespace

const char* GwrUsageText() {
  return "Geographically weighted regression (--model gwr): a CSV row is x,y,value\n"
         "followed by the explanatory values (the same count on every row); a layer\n"
         "takes them from --explanatory F1,F2. The summary is the leave-one-out error\n"
         "and the model's information (bandwidth or neighbours, residual squares,\n"
         "effective number of parameters, sigma, AICc, R2).\n"
         "  --kernel ID      the distance kernel 1..10 (default 2, exp(-(d/H)^2))\n"
         "  --bandwidth H    a fixed bandwidth; neighbours within 2.628 H, at most 1000\n"
         "  --neighbours N   the N nearest (at most 1000), the bandwidth the farthest\n"
         "  --optimise C     the bandwidth of least cv (leave-one-out error) or aicc\n"
         "  --condition-limit L|off\n"
         "                   leave out locations whose condition number exceeds L\n"
         "                   (default 30)\n"
         "  --explanatory F1,F2\n"
         "                   the explanatory fields of a vector layer\n"
         "  --result R       the grid: coefficient:J or stderr:J (J 0 the intercept, 1..\n"
         "                   the explanatory variables; default coefficient:0),\n"
         "                   condition or local-r2\n";
}

// --neighbours is absent because ParseHostOptions reads it itself for several models. That parser
// also takes --kernel and --bandwidth before it asks here.
bool IsGwrOption(const std::string& arg) {
  return arg == "--kernel" || arg == "--bandwidth" || arg == "--optimise" || arg == "--optimize" ||
         arg == "--condition-limit" || arg == "--explanatory" || arg == "--result";
}

// Call this only for an argument that IsGwrOption accepts: the last branch treats whatever is left
// as --result.
bool ParseGwrOption(int argc, const char* const* argv, int& i, GwrOptions& o, std::string& error) {
  const std::string arg = argv[i];
  std::string text;
  if (!NeedValue(argc, argv, i, text, error)) return false;
  // ParseHostOptions uses this mark to refuse these options when another model is chosen.
  o.given = true;
  if (arg == "--kernel") {
    int64_t id = 0;
    if (!ParseInt64(text, id) || id < 1 || id > 10) {
      error = "--kernel must be a whole number from 1 to 10, not '" + text + "'";
      return false;
    }
    o.kernel = static_cast<int32_t>(id);
  } else if (arg == "--bandwidth") {
    // ParseDouble also reads "inf" and "nan", so the finite test is needed beside the sign test.
    if (!ParseDouble(text, o.bandwidth) || !std::isfinite(o.bandwidth) || o.bandwidth <= 0.0) {
      error = "--bandwidth must be a positive number, not '" + text + "'";
      return false;
    }
  } else if (arg == "--optimise" || arg == "--optimize") {
    if (text != "cv" && text != "aicc") {
      error = arg + " must be cv or aicc, not '" + text + "'";
      return false;
    }
    o.optimise = text;
  } else if (arg == "--condition-limit") {
    if (text == "off") {
      o.conditionLimit = false;
    } else if (!ParseDouble(text, o.conditionLimitValue) || !std::isfinite(o.conditionLimitValue) ||
               o.conditionLimitValue < 1.0) {
      error = "--condition-limit must be a number of 1 or more, or off, not '" + text + "'";
      return false;
    }
  } else if (arg == "--explanatory") {
    // A repeated --explanatory replaces the earlier list instead of adding to it.
    o.explanatory.clear();
    size_t start = 0;
    for (;;) {
      // For "POP,AGE" the first comma is at 3, so POP is stored and start becomes 4; no further
      // comma is found, AGE is stored and the loop ends. An empty text, a doubled comma or a
      // trailing one yields an empty name and is refused.
      const size_t comma = text.find(',', start);
      const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (name.empty()) {
        error = "--explanatory needs field names parted by commas, not '" + text + "'";
        return false;
      }
      o.explanatory.push_back(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {  // --result
    // Without a colon, substr(0, npos) makes kind the whole text. "stderr:2" gives index 2,
    // "coefficient" alone fails because Index refuses the empty text, and "condition:1" fails
    // because that kind takes no index.
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string index = colon == std::string::npos ? "" : text.substr(colon + 1);
    if ((kind == "coefficient" || kind == "stderr") && Index(index, o.resultIndex)) {
      o.result = kind == "coefficient" ? GwrResult::kCoefficient : GwrResult::kStandardError;
    } else if (colon == std::string::npos && kind == "condition") {
      o.result = GwrResult::kCondition;
    } else if (colon == std::string::npos && kind == "local-r2") {
      o.result = GwrResult::kLocalR2;
    } else {
      error = "--result must be coefficient:J, stderr:J, condition or local-r2, not '" + text + "'";
      return false;
    }
  }
  return true;
}

bool CheckGwrOptions(const GwrOptions& o, int32_t neighbours, bool otherModelOptions, std::string& error) {
  if (otherModelOptions) {
    error = "--power, --variogram, --anisotropy, --sectors, --radius and --sphere are not for --model gwr";
    return false;
  }
  // A positive bandwidth counts as given, but the neighbour count has a default and needs its own
  // flag. --bandwidth 500 with --neighbours 30 makes 2 and is refused, as is 0 when none is given.
  const int ways = (o.bandwidth > 0.0 ? 1 : 0) + (o.neighboursGiven ? 1 : 0) + (o.optimise.empty() ? 0 : 1);
  if (ways != 1) {
    error = "--model gwr needs one of --bandwidth H, --neighbours N and --optimise cv|aicc";
    return false;
  }
  // ParseHostOptions lets up to 100000 neighbours through for the other models, so the tighter
  // limit is applied here.
  if (o.neighboursGiven && neighbours > kGwrMaxNeighbours) {
    error = "--neighbours for --model gwr must be at most 1000, not " + std::to_string(neighbours);
    return false;
  }
  return true;
}

}  // namespace host
