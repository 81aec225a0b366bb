/*
 * Writes gathered snapshots as Prometheus text. encode_text emits the HELP and TYPE header for
 * each family, then one sample line per child; a histogram child gets one line per bound plus
 * +Inf, _sum and _count instead. append_sample builds each line's name, braces and labels, and
 * format_value renders the numbers.
 */
#include "metrics/text_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace morlith::metrics {
namespace {

std::string_view type_name(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only for a value outside the three enumerators.
  return "untyped";
}

// quote is false for HELP text, where a double quote is left as is.
void append_escaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

struct ExtraLabel {
  std::string_view name;
  std::string_view value;
};

void append_sample(std::string& out, std::string_view name, std::string_view suffix,
                   const FamilyDesc& desc, const ChildSnapshot& child,
                   std::optional<ExtraLabel> extra, std::string_view value) {
  out += name;
  out += suffix;
  if (!desc.label_names.empty() || extra) {
    out += '{';
    bool first = true;
    auto label = [&](std::string_view n, std::string_view v) {
      if (!first) out += ',';
      first = false;
      out += n;
      out += "=\"";
      append_escaped(out, v, true);
      out += '"';
    };
    for (size_t i = 0; i < desc.label_names.size(); ++i) {
      // A child with fewer label values than label names gets empty values for the rest instead of
      // an out-of-range read.
      label(desc.label_names[i], i < child.label_values.size() ? child.label_values[i] : "");
    }
    if (extra) label(extra->name, extra->value);
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string format_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  // Example: 1000000 takes the fixed branch and prints "1000000". 0.05 prints "0.05" through the
  // shortest round-trip form, and 1e20 is above 2^53, so it prints "1e+20".
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    // Whole numbers below 2^53 stay plain digits: "1000000", not "1e+06".
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  return std::string(buf, r.ptr);
}

std::string encode_text(std::span<const FamilySnapshot> families) {
  std::string out;
  for (const FamilySnapshot& f : families) {
    const FamilyDesc& d = f.desc;
    out += "# HELP ";
    out += d.name;
    out += ' ';
    append_escaped(out, d.help, false);
    out += "\n# TYPE ";
    out += d.name;
    out += ' ';
    out += type_name(d.type);
    out += '\n';
    for (const ChildSnapshot& c : f.children) {
      if (d.type != MetricType::kHistogram) {
        append_sample(out, d.name, "", d, c, std::nullopt, format_value(c.value));
        continue;
      }
      // Example: bounds {100, 1000} with one observation of 250 write le="100" 0, le="1000" 1,
      // le="+Inf" 1, _sum 250 and _count 1. A missing cumulative entry counts as 0.
      for (size_t i = 0; i < d.buckets.size(); ++i) {
        const uint64_t n = i < c.cumulative.size() ? c.cumulative[i] : 0;
        append_sample(out, d.name, "_bucket", d, c, ExtraLabel{"le", format_value(d.buckets[i])},
                      std::to_string(n));
      }
      append_sample(out, d.name, "_bucket", d, c, ExtraLabel{"le", "+Inf"},
                    std::to_string(c.count));
      append_sample(out, d.name, "_sum", d, c, std::nullopt, format_value(c.sum));
      append_sample(out, d.name, "_count", d, c, std::nullopt, std::to_string(c.count));
    }
  }
  return out;
}

}  // namespace morlith::metrics
