#pragma once
// Strict reading of the message model: one JSON document, then its objects key by key. Only
// the protocol's own files include this; everybody else goes through json_io.hpp.

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellora::protocol {

// A piece of the input made fit to quote in a description: one valid line of modest length.
std::string clean_description(std::string_view text);

// A key's name as one token of a JSON pointer.
std::string escape_pointer_token(std::string_view token);

struct Document {
  nlohmann::json root;
  // JSON pointers of keys that appeared more than once in their object.
  std::set<std::string> repeated;
};

// One JSON document with its repeated keys noted, which nlohmann's own parser overwrites.
std::expected<Document, std::string> parse_document(std::string_view text);

// One JSON object of the model, read key by key with the strict rules.
class ObjectReader {
 public:
  // `owned`: the value belongs to this read alone, so strings may be moved out of it instead
  // of copied (a logo can be most of a 1 MiB request).
  ObjectReader(const nlohmann::json& object, const std::set<std::string>& repeated,
               std::string pointer, std::string label, bool owned)
      : object_(object),
        repeated_(repeated),
        pointer_(std::move(pointer)),
        label_(std::move(label)),
        owned_(owned) {}

  // The key's value, nullptr when it is absent (optional keys), or the problem.
  std::expected<const nlohmann::json*, std::string> find(std::string_view key,
                                                         bool required) const {
    if (repeated_.contains(pointer_ + "/" + escape_pointer_token(key))) {
      return std::unexpected("key \"" + name(key) + "\" appears more than once");
    }
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) return std::unexpected("missing key \"" + name(key) + "\"");
      return nullptr;
    }
    return &*it;
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return wrong(key, "a string");
    return take(**value);
  }

  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    auto value = find(key, false);
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
    if (!(*value)->is_string()) return wrong(key, "a string or null");
    return std::optional<std::string>(take(**value));
  }

  std::expected<bool, std::string> flag(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return wrong(key, "true or false");
    return (*value)->get<bool>();
  }

  std::expected<std::uint64_t, std::string> integer(std::string_view key, std::uint64_t max) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    const nlohmann::json& v = **value;
    const std::string expected = "an integer from 0 to " + std::to_string(max);
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n <= max) return n;
    } else if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    }
    return wrong(key, expected);
  }

  std::expected<float, std::string> number(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    const nlohmann::json& v = **value;
    if (!v.is_number()) return wrong(key, "a number");
    const double d = v.get<double>();
    // Beyond float's range the value is infinite, as an IEEE conversion would give; spelled
    // out because the C++ conversion of such a double is undefined.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      return d > 0 ? std::numeric_limits<float>::infinity()
                   : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(d);
  }

  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    const nlohmann::json& v = **value;
    if (!v.is_array()) return wrong(key, "an array of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const nlohmann::json& item : v) {
      if (!item.is_string()) return wrong(key, "an array of strings");
      out.push_back(take(item));
    }
    return out;
  }

  std::expected<ObjectReader, std::string> object(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_object()) return wrong(key, "an object");
    return ObjectReader(**value, repeated_, pointer_ + "/" + escape_pointer_token(key), name(key),
                        owned_);
  }

  // The key read as the given member type, by the rule for that type.
  template <typename Member>
  std::expected<Member, std::string> read(std::string_view key) const {
    if constexpr (std::is_same_v<Member, std::string>) {
      return text(key);
    } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
      return optional_text(key);
    } else if constexpr (std::is_same_v<Member, bool>) {
      return flag(key);
    } else if constexpr (std::is_same_v<Member, float>) {
      return number(key);
    } else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
      return text_list(key);
    } else {
      static_assert(std::is_unsigned_v<Member>, "no reading rule for this member type");
      auto n = integer(key, std::numeric_limits<Member>::max());
      if (!n) return std::unexpected(n.error());
      return static_cast<Member>(*n);
    }
  }

 private:
  std::string take(const nlohmann::json& value) const {
    if (!owned_) return value.get<std::string>();
    // The document was built by this read and is not const; only the view of it is.
    return std::move(const_cast<nlohmann::json&>(value).get_ref<std::string&>());
  }

  std::string name(std::string_view key) const {
    return label_.empty() ? std::string(key) : label_ + "." + std::string(key);
  }
  std::unexpected<std::string> wrong(std::string_view key, std::string_view what) const {
    return std::unexpected("key \"" + name(key) + "\" must be " + std::string(what));
  }

  const nlohmann::json& object_;
  const std::set<std::string>& repeated_;
  std::string pointer_;
  std::string label_;
  bool owned_;
};

}  // namespace pellora::protocol
