/*
 * Turns JSON text into nlohmann values and reports failures as short one-line descriptions. For
 * the message model, parser events feed a builder that grows the tree through a stack of open
 * containers and notes repeated keys by their pointer. ObjectReader later looks keys up in that
 * set, so both sides must spell pointers through the same escaping. Single values take a shorter
 * route through nlohmann's own parser, which keeps all levels and no record of repeats. Both
 * routes refuse NUL bytes first and clean the parser's messages before returning them.
 */
#include "protocol/json_reader.hpp"

#include <exception>

#include "platform/utf8_text.hpp"
#include "protocol/json_io.hpp"

namespace pellora::protocol {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Parsing: nlohmann's SAX parser feeding a value builder that notices repeated keys, which
// nlohmann's own builder silently overwrites.

class DocumentBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // Every structure of the message model sits within three levels of containers (request,
  // settings, prefixes). Containers deeper than that are checked for syntax but kept empty,
  // so deeply nested unknown members cannot make the value grow far beyond the text.
  static constexpr std::size_t kKeptLevels = 3;

  // Only a reference is kept, so the document must outlive the builder.
  explicit DocumentBuilder(Document& document) : document_(document) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(number_integer_t value) { return put(json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(json(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(json(value)); }
  bool string(string_t& value) { return put(json(std::move(value))); }
  bool binary(binary_t& value) { return put(json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Names inside a skipped container are dropped, so repeats there go unrecorded. Otherwise the
  // name waits in the frame until its value arrives.
  bool key(string_t& name) {
    if (skipped_ > 0) return true;
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) {
      // For {"a":{"b":1,"b":2}} this records "/a/b". Parsing goes on and the later value takes the
      // slot; ObjectReader::find refuses the key when it is asked for.
      document_.repeated.insert(frame.pointer + "/" + escape_pointer_token(name));
    }
    frame.pending_key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest reads as a sentence.
    if (auto tag_end = what.find("] ");
        what.starts_with("[json.exception.") && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    error_ = clean_description(what);
    // Returning false ends the parse, and parse_document then hands out the stored text.
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // One open container that is still being filled. The raw pointer stays valid because only the
  // innermost container grows: a parent array cannot reallocate while a child's frame lies above
  // it.
  struct Frame {
    json* container;
    std::string pointer;
    std::set<std::string> keys;
    std::string pending_key;
  };

  std::string child_pointer() const {
    if (frames_.empty()) return {};
    const Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      return frame.pointer + "/" + std::to_string(frame.container->size());
    }
    return frame.pointer + "/" + escape_pointer_token(frame.pending_key);
  }

  // Puts the value where the innermost frame expects it, at the end of an array or under the
  // pending key, and returns its final address, which open() needs for the new frame.
  json* place(json&& value) {
    if (frames_.empty()) {
      document_.root = std::move(value);
      return &document_.root;
    }
    Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      frame.container->push_back(std::move(value));
      return &frame.container->back();
    }
    json& slot = (*frame.container)[frame.pending_key];
    slot = std::move(value);
    return &slot;
  }

  bool put(json&& value) {
    if (skipped_ == 0) place(std::move(value));
    return true;
  }

  bool open(json&& container) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    // Must run before place(), because an array's current size is the index of the coming element:
    // with two elements present this gives "/2", but after insertion it would give "/3".
    std::string pointer = child_pointer();
    json* placed = place(std::move(container));
    // A fourth nested container is already in its parent but gets no frame, so [[[[1]]]] is kept
    // as [[[[]]]]. From here on skipped_ counts the open containers that have no frame.
    if (frames_.size() >= kKeptLevels) {
      skipped_ = 1;
      return true;
    }
    frames_.push_back(Frame{placed, std::move(pointer), {}, {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      // The container that began the skipping has no frame either, so its end only brings the
      // count back to zero and must not pop its parent.
      --skipped_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  Document& document_;
  std::vector<Frame> frames_;
  std::size_t skipped_ = 0;
  std::string error_;
};

// nlohmann's lexer takes a NUL byte for the end of the input, which would let anything after
// one pass unseen. A raw NUL is never valid JSON, inside a string or out.
std::expected<void, std::string> refuse_nul(std::string_view text) {
  // find() counts from 0 and the message from 1, so a NUL in first place is reported at byte 1.
  if (auto at = text.find('\0'); at != std::string_view::npos) {
    return std::unexpected("invalid NUL byte at byte " + std::to_string(at + 1));
  }
  return {};
}

}  // namespace

std::string clean_description(std::string_view text) {
  constexpr std::size_t kMaxBytes = 300;
  std::string out;
  // The limit is tested before each unit, not inside one, so a character is never cut in half and
  // the text may end a few bytes past 300.
  for (std::size_t i = 0; i < text.size() && out.size() < kMaxBytes;) {
    const auto c = static_cast<unsigned char>(text[i]);
    const platform::Utf8Unit unit = platform::utf8_unit_at(text, i);
    const std::size_t length = unit.length;
    if (!unit.valid) {
      out.append("\xEF\xBF\xBD");
      i += length;
    } else if (c < 0x20 || c == 0x7F) {
      // Line breaks, tabs and DEL become spaces, which keeps the description on one line.
      out.push_back(' ');
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  if (out.size() >= kMaxBytes) out.append("...");
  return out;
}

// Works in one pass, so the tilde of an escape just written is not escaped again: "a/b~c" becomes
// "a~1b~0c".
std::string escape_pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<Document, std::string> parse_document(std::string_view text) {
  if (auto nul = refuse_nul(text); !nul) return std::unexpected(nul.error());
  Document document;
  DocumentBuilder builder(document);
  try {
    // Syntax errors come back through the builder's parse_error and a false result, not as
    // exceptions.
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return std::unexpected(builder.error().empty() ? std::string("invalid JSON")
                                                     : builder.error());
    }
  } catch (const std::exception& ex) {
    // Reached by failures other than bad syntax, such as running out of memory.
    return std::unexpected(clean_description(ex.what()));
  }
  return document;
}

std::expected<nlohmann::json, std::string> parse_value(std::string_view text) {
  // The structure readers need to see repeated keys; plain parsing keeps nlohmann's value.
  if (auto nul = refuse_nul(text); !nul) return std::unexpected(nul.error());
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& ex) {
    std::string_view what = ex.what();
    // The tag's beginning is not tested here, since this handler catches only nlohmann's own
    // exceptions, whose text starts with one.
    if (auto tag_end = what.find("] "); tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    return std::unexpected(clean_description(what));
  } catch (const std::exception& ex) {
    return std::unexpected(clean_description(ex.what()));
  }
}

}  // namespace pellora::protocol
