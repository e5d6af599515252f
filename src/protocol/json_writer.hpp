#pragma once
// Writing primitives of the message model: strings, numbers and objects in the exact forms the
// replies use. Only the protocol's own files include this; everybody else goes through
// json_io.hpp.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_io.hpp"

namespace pellora::protocol {

// The text as a JSON string literal, appended to out. Each ill-formed part of UTF-8 becomes
// one U+FFFD.
void append_escaped(std::string& out, std::string_view text);

// Compact text of a value: object keys in the value's own order.
void write_value(std::string& out, const nlohmann::json& value);
void write_value(std::string& out, const nlohmann::ordered_json& value);

// Appends the members of one object in the order they are given.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member and gives the text to append its value to.
  std::string& key(std::string_view name);

  void field(std::string_view name, std::string_view value) { append_escaped(key(name), value); }
  void field(std::string_view name, const std::optional<std::string>& value);
  void field(std::string_view name, float value) { key(name).append(format_float(value)); }
  void field(std::string_view name, std::uint32_t value) {
    key(name).append(std::to_string(value));
  }
  void field(std::string_view name, std::int32_t value) { key(name).append(std::to_string(value)); }
  void field(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
  void field(std::string_view name, const std::vector<std::string>& values);
  // A literal would otherwise be taken for a flag.
  void field(std::string_view name, const char* value) = delete;

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace pellora::protocol
