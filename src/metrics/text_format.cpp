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
  return "untyped";
}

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

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace morlith::metrics
