#pragma once
// Text of a double as this system writes it in JSON and in reader messages: the shortest
// digits that read back as the same double; plain digits for ordinary magnitudes, a whole
// number ending in ".0" (60.0), and an exponent beyond them (1e300, 1.5e-7).
#include <string>

namespace tavrin::json {

// `value` must be finite.
std::string float_text(double value);

}  // namespace tavrin::json
