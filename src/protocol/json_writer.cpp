/*
 * Builds JSON text by appending to a string, with one set of rules for escaping and numbers. Whole
 * values are walked recursively in compact or indented form; the indented walk hands scalars to
 * the compact one, so they read alike in both. ObjectWriter instead emits an object member by
 * member and tracks whether a comma is due. Input that JSON cannot express is replaced rather than
 * reported: ill-formed UTF-8 by U+FFFD, non-finite numbers by null.
 */
#include "protocol/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "platform/utf8_text.hpp"

namespace pellora::protocol {
namespace {

// Gives the fewest digits that read back as the same value of type T, so the result depends on
// whether T is float or double.
template <typename T>
std::string shortest_text(T value) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // to_chars ignores the locale and takes the shorter of plain and exponent form. 2.0 comes out as
  // "2" and gets its ".0" below, while 100000.0 comes out as "1e+05" and is left as it is.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // A whole value keeps one decimal place so that readers see a number with a fraction.
  if (text.find_first_of(".e") == std::string::npos) text.append(".0");
  return text;
}

// Members follow the container's own order: nlohmann::json iterates its keys sorted, ordered_json
// in order of insertion. The recursion goes as deep as the value is nested.
template <typename Json>
void write_any(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped(out, it.key());
        out.push_back(':');
        write_any(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_any(out, item);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      // Taken by reference, so a long string is not copied before it is escaped.
      append_escaped(out, value.template get_ref<const typename Json::string_t&>());
      break;
    case nlohmann::json::value_t::boolean:
      out.append(value.template get<bool>() ? "true" : "false");
      break;
    case nlohmann::json::value_t::number_integer:
      out.append(std::to_string(value.template get<std::int64_t>()));
      break;
    // Separate from the signed case because values above the signed 64-bit maximum fit only the
    // unsigned type.
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(value.template get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      out.append(shortest_text(value.template get<double>()));
      break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      // Binary and discarded values have no JSON form; writing null keeps the text around them
      // well formed.
      out.append("null");
      break;
  }
}

// The opening bracket goes where the caller stopped, and depth indents only the lines after it.
// For {"a":[1]} the key sits two spaces in, the 1 four, and the closing ] two again.
template <typename Json>
void write_pretty(std::string& out, const Json& value, std::size_t depth) {
  auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  if (value.is_object() && !value.empty()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      append_escaped(out, it.key());
      out.append(": ");
      write_pretty(out, it.value(), depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (value.is_array() && !value.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_pretty(out, item, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else {
    // Empty containers also land here and stay on one line as {} or [].
    write_any(out, value);
  }
}

}  // namespace

// Strings that reach the writer may come from outside the message model (a printer name, an
// operating-system text). Each ill-formed part of it becomes one U+FFFD instead of making the whole
// reply unwritable.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then miss
    // the range tests.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const platform::Utf8Unit unit = platform::utf8_unit_at(text, i);
      if (unit.valid) {
        out.append(text.substr(i, unit.length));
      } else {
        out.append("\xEF\xBF\xBD");
      }
      i += unit.length;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void write_value(std::string& out, const nlohmann::json& value) { write_any(out, value); }
void write_value(std::string& out, const nlohmann::ordered_json& value) { write_any(out, value); }

// Leaves the object waiting for a value: the caller must append exactly one to the returned string
// before asking for the next key.
std::string& ObjectWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_escaped(out_, name);
  out_.push_back(':');
  return out_;
}

void ObjectWriter::field(std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    // The explicit view selects the overload for plain text; a std::string would also convert to
    // this function's own optional parameter.
    field(name, std::string_view(*value));
  } else {
    // The key is written even without a value, and ObjectReader::optional_text reads the null back
    // as an empty optional.
    key(name).append("null");
  }
}

// An empty list is written as [], which ObjectReader::text_list accepts, whereas it refuses null.
void ObjectWriter::field(std::string_view name, const std::vector<std::string>& values) {
  std::string& out = key(name);
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_escaped(out, values[i]);
  }
  out.push_back(']');
}

std::string to_json(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

std::string to_compact_json(const nlohmann::json& value) {
  std::string out;
  write_any(out, value);
  return out;
}

std::string to_compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_any(out, value);
  return out;
}

// Starts at depth 0 and adds no line break after the last bracket.
std::string to_pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

// Must not go through format_double: 0.1f gives "0.1" here, but widened to double it would give
// "0.10000000149011612".
std::string format_float(float value) { return shortest_text(value); }

std::string format_double(double value) { return shortest_text(value); }

}  // namespace pellora::protocol
