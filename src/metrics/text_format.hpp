// File: metrics/text_format.hpp
//
// The Prometheus text exposition format (version 0.0.4) of gathered metric
// families: per family a "# HELP" line, a "# TYPE" line, then its samples.
// A histogram child writes one cumulative "_bucket" sample per bound with an
// "le" label, ending with le="+Inf", then "_sum" and "_count". Labels appear
// in declared order, "le" last.
//
// Example:
//   encode_text(registry.gather());
//   // # HELP hits_total Hits
//   // # TYPE hits_total counter
//   // hits_total{key="a"} 1
//
// Escaping: in HELP texts a backslash becomes "\\" and a line feed "\n"; in
// label values a double quote becomes "\"" as well. Numbers are written in
// the shortest form that reads back exactly ("0", "0.05", "1e+20"), with
// "+Inf", "-Inf" and "NaN" for the non-finite values.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "metrics/family.hpp"

namespace morlith::metrics {

// encode_text()
//
// The exposition of `families`, in the order given. Never fails; the text
// holds the label values as given, valid UTF-8 or not. Thread-safe.
[[nodiscard]] std::string encode_text(std::span<const FamilySnapshot> families);

// format_value()
//
// A sample value or bucket bound as the exposition writes it.
[[nodiscard]] std::string format_value(double v);

}  // namespace morlith::metrics
