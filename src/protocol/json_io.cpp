/*
 * Converts between JSON text and the message model, reading more strictly than nlohmann's own
 * parser and writing the text by hand. Reading refuses NUL bytes, feeds the SAX parser into
 * DocumentBuilder and lets Fields pull typed members out of the resulting Document, stopping at
 * the first problem. Writing uses ObjectWriter for the model's structures and write_value or
 * write_pretty for free JSON values, all of them sharing the same escaping and number format.
 * Repeated keys are matched by JSON pointer, so DocumentBuilder and Fields must build their
 * pointers in the same way.
 */
#include "protocol/json_io.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace pellora::protocol {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Text helpers shared by reading and writing.

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  // These bounds apply to the second byte only, the one place where the lead byte narrows the
  // range; later bytes may be anything from 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, so they end in the last branch together with stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 a second byte below A0 would encode less than U+0800, an overlong form; after ED
    // one above 9F would be a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After F0 a second byte below 90 would encode less than U+10000; after F4 one above 8F would
    // pass U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed. This must come before the following
  // bytes are read.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Strings that reach the writer may come from outside the message model (a printer name, an
// operating-system text). A byte that is not UTF-8 becomes U+FFFD instead of making the whole
// reply unwritable.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, i);
      if (length == 0) {
        // Each bad byte gets its own replacement and scanning resumes at the next byte: a cut-off
        // E2 82 at the end gives two U+FFFD.
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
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

// A description may quote a piece of the input; keep it one valid line of modest length.
std::string clean_description(std::string_view text) {
  constexpr std::size_t kMaxBytes = 300;
  std::string out;
  // The length is tested before a whole sequence is added, so no character is split. The text may
  // therefore pass the limit slightly: from 299 bytes a four-byte character leads to 303.
  for (std::size_t i = 0; i < text.size() && out.size() < kMaxBytes;) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      // Line breaks and tabs turn into spaces here, which is what keeps the description on one
      // line.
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

template <typename T>
std::string shortest(T value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // 2 becomes "2.0", while 1e+20 already carries an exponent and stays as it is.
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // A whole value keeps one decimal place so that readers see a number with a fraction.
  if (text.find_first_of(".e") == std::string::npos) text.append(".0");
  return text;
}

// ---------------------------------------------------------------------------------------------
// Parsing: nlohmann's SAX parser feeding a value builder that notices repeated keys, which
// nlohmann's own builder silently overwrites.

std::string escape_pointer_token(std::string_view token) {
  // JSON pointer escaping: a/b~c becomes a~1b~0c. Without it a key containing a slash would look
  // like a path into a nested object.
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

// What one parse yields. For {"settings":{"dpi":1,"dpi":2}} the root keeps the 2 and repeated
// holds "/settings/dpi", so a reader can refuse the key instead of taking the last value.
struct Document {
  json root;
  // JSON pointers of keys that appeared more than once in their object.
  std::set<std::string> repeated;
};

// Receives nlohmann's SAX events, whose names and signatures that library fixes. frames_ is the
// stack of open containers that are being kept; once a container is too deep, skipped_ counts the
// nesting below it instead. A callback that returns true lets the parse go on, and only
// parse_error returns false.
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

  explicit DocumentBuilder(Document& document) : document_(document) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(number_integer_t value) { return put(json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(json(value)); }
  // The number's source text is dropped; from here on only the double is known.
  bool number_float(number_float_t value, const string_t&) { return put(json(value)); }
  bool string(string_t& value) { return put(json(std::move(value))); }
  bool binary(binary_t& value) { return put(json::binary(std::move(value))); }

  // The element count passed in is not used; a container simply grows as its members arrive.
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    // Inside a skipped container there is no frame for the key, so it is neither stored nor
    // checked for repetition.
    if (skipped_ > 0) return true;
    Frame& frame = frames_.back();
    // The set belongs to one open object, so the same name in two sibling objects is not a
    // repetition.
    if (!frame.keys.insert(name).second) {
      document_.repeated.insert(frame.pointer + "/" + escape_pointer_token(name));
    }
    // Moved only after the set and the pointer have used the name. The value event that follows
    // stores its value under this key.
    frame.pending_key = std::move(name);
    return true;
  }

  // Syntax errors arrive here, and so do numbers too large for a double, which nlohmann reports
  // under a different tag; hence only the common beginning of the tag is matched.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest reads as a sentence.
    if (auto tag_end = what.find("] ");
        what.starts_with("[json.exception.") && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    // Copied into the builder because the text viewed here belongs to the exception.
    error_ = clean_description(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // One open container. The pointer into the document stays valid because a parent gets no new
  // element while its child is open: an array may move its elements when it grows, but by then the
  // child's frame is gone.
  struct Frame {
    json* container;
    std::string pointer;
    std::set<std::string> keys;
    std::string pending_key;
  };

  std::string child_pointer() const {
    // The root's pointer is the empty string, so a top-level key such as type becomes "/type".
    if (frames_.empty()) return {};
    const Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      // The current size is the index of the element about to be added.
      return frame.pointer + "/" + std::to_string(frame.container->size());
    }
    return frame.pointer + "/" + escape_pointer_token(frame.pending_key);
  }

  // Stores a value where the parse currently stands and returns its final address, which open
  // needs for the new frame.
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
    // For a repeated key this finds the earlier value's slot and the assignment below replaces it;
    // key has already recorded the repetition.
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
      // Only the depth is counted, so that close can tell when the outermost skipped container
      // ends.
      ++skipped_;
      return true;
    }
    // Must be taken before place, which grows an array: the first element has index 0 now but
    // would be given 1 afterwards.
    std::string pointer = child_pointer();
    json* placed = place(std::move(container));
    // The root and two levels below it get frames. In {"a":{"b":{"c":{"d":1}}}} the object under c
    // is the fourth level: it is stored empty and d is dropped.
    if (frames_.size() >= kKeptLevels) {
      skipped_ = 1;
      return true;
    }
    frames_.push_back(Frame{placed, std::move(pointer), {}, {}});
    return true;
  }

  bool close() {
    // Closing the skipped container itself brings the count back to 0, and its parent's frame is
    // on top again. No frame was pushed for it, so none is removed.
    if (skipped_ > 0) {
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
  // The position is counted from one, so a NUL as the very first byte is reported at byte 1.
  if (auto at = text.find('\0'); at != std::string_view::npos) {
    return std::unexpected("invalid NUL byte at byte " + std::to_string(at + 1));
  }
  return {};
}

// Turns text into a Document or a one-line description of the problem. NUL bytes have to be
// refused first, because the parser would take one for the end of the input.
std::expected<Document, std::string> parse_document(std::string_view text) {
  if (auto nul = refuse_nul(text); !nul) return std::unexpected(nul.error());
  Document document;
  // The builder fills the document by reference, so the document has to be declared first and stay
  // in place during the parse.
  DocumentBuilder builder(document);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return std::unexpected(builder.error().empty() ? std::string("invalid JSON")
                                                     : builder.error());
    }
  } catch (const std::exception& ex) {
    return std::unexpected(clean_description(ex.what()));
  }
  return document;
}

// ---------------------------------------------------------------------------------------------
// Reading structures.

// One JSON object of the model, read key by key with the strict rules.
class Fields {
 public:
  // `owned`: the value belongs to this read alone, so strings may be moved out of it instead
  // of copied (a logo can be most of a 1 MiB request).
  Fields(const json& object, const std::set<std::string>& repeated, std::string pointer,
         std::string label, bool owned)
      : object_(object),
        repeated_(repeated),
        pointer_(std::move(pointer)),
        label_(std::move(label)),
        owned_(owned) {}

  // The key's value, nullptr when it is absent (optional keys), or the problem.
  std::expected<const json*, std::string> find(std::string_view key, bool required) const {
    // Tested before the lookup, so an optional key is refused as well when it is repeated. Only
    // keys that a reader asks for are tested; a repeated unknown key does not fail the read.
    if (repeated_.contains(pointer_ + "/" + escape_pointer_token(key))) {
      return std::unexpected("key \"" + name(key) + "\" appears more than once");
    }
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) return std::unexpected("missing key \"" + name(key) + "\"");
      return nullptr;
    }
    // A key that is present with the value null gives a pointer to that null, not nullptr;
    // optional_text treats the two alike.
    return &*it;
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return wrong(key, "a string");
    // In an owned document this moves the string out, so a key should be read only once: a second
    // read would find the string moved from.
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

  // Accepts whole numbers from 0 to max, both ends included. A number written as 1.0 is stored as
  // floating point and refused; with max 255, both 256 and -1 give "must be an integer from 0 to
  // 255".
  std::expected<std::uint64_t, std::string> integer(std::string_view key, std::uint64_t max) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    const json& v = **value;
    const std::string expected = "an integer from 0 to " + std::to_string(max);
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n <= max) return n;
    } else if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
      if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    }
    return wrong(key, expected);
  }

  std::expected<float, std::string> number(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    const json& v = **value;
    // Integers count as numbers too, so 4 and 4.0 read the same.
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

  // An empty array is accepted. A wrong item fails the whole list even though earlier strings may
  // already have been moved out, so the document should not be read again after an error.
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    const json& v = **value;
    if (!v.is_array()) return wrong(key, "an array of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json& item : v) {
      if (!item.is_string()) return wrong(key, "an array of strings");
      out.push_back(take(item));
    }
    return out;
  }

  // Descends into a nested object. The pointer grows to "/settings" for finding repeated keys and
  // the label to "settings" for messages, so a fault inside is reported as "settings.dpi". Both
  // refer to the same document and the same set of repeated keys.
  std::expected<Fields, std::string> object(std::string_view key) const {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_object()) return wrong(key, "an object");
    return Fields(**value, repeated_, pointer_ + "/" + escape_pointer_token(key), name(key),
                  owned_);
  }

 private:
  std::string take(const json& value) const {
    // settings_from_value passes in a value that belongs to its caller, so there the string is
    // copied and the value stays intact.
    if (!owned_) return value.get<std::string>();
    // The document was built by this read and is not const; only the view of it is.
    return std::move(const_cast<json&>(value).get_ref<std::string&>());
  }

  std::string name(std::string_view key) const {
    return label_.empty() ? std::string(key) : label_ + "." + std::string(key);
  }
  std::unexpected<std::string> wrong(std::string_view key, std::string_view what) const {
    return std::unexpected("key \"" + name(key) + "\" must be " + std::string(what));
  }

  // Held by reference, as is the set below: the document must outlive this object and every nested
  // one made from it.
  const json& object_;
  const std::set<std::string>& repeated_;
  std::string pointer_;
  std::string label_;
  bool owned_;
};

// Stops the surrounding reader at the first problem.
#define PELLORA_READ(target, expression)                             \
  do {                                                               \
    auto read_result_ = (expression);                                \
    if (!read_result_) return std::unexpected(read_result_.error()); \
    target = std::move(*read_result_);                               \
  } while (false)

// The reading order decides which problem is reported: if printerName and dpi are both wrong, only
// printerName is named. Every key must be present except printerName and logoData, which may be
// absent or null.
std::expected<AppSettings, std::string> read_settings_fields(const Fields& f) {
  AppSettings s;
  PELLORA_READ(s.printerName, f.optional_text("printerName"));
  PELLORA_READ(s.paperWidthIn, f.number("paperWidthIn"));
  PELLORA_READ(s.paperHeightIn, f.number("paperHeightIn"));
  // Read at 64 bits and limited to the 32-bit maximum, so the cast below loses nothing.
  std::uint64_t dpi = 0;
  PELLORA_READ(dpi, f.integer("dpi", std::numeric_limits<std::uint32_t>::max()));
  s.dpi = static_cast<std::uint32_t>(dpi);
  PELLORA_READ(s.offsetXMm, f.number("offsetXMm"));
  PELLORA_READ(s.offsetYMm, f.number("offsetYMm"));
  PELLORA_READ(s.scalePercent, f.number("scalePercent"));
  PELLORA_READ(s.logoData, f.optional_text("logoData"));
  PELLORA_READ(s.paused, f.flag("paused"));
  PELLORA_READ(s.prefixes, f.text_list("prefixes"));
  return s;
}

// All seven members are required strings; their contents, empty ones included, are not judged
// here.
std::expected<RandomLabelJob, std::string> read_job_fields(const Fields& f) {
  RandomLabelJob job;
  PELLORA_READ(job.jobId, f.text("jobId"));
  PELLORA_READ(job.showId, f.text("showId"));
  PELLORA_READ(job.listingId, f.text("listingId"));
  PELLORA_READ(job.groupPrefix, f.text("groupPrefix"));
  PELLORA_READ(job.sequence, f.text("sequence"));
  PELLORA_READ(job.code, f.text("code"));
  PELLORA_READ(job.detectedAt, f.text("detectedAt"));
  return job;
}

// Chooses the body from the request type and reads just the members that type needs. Other members
// are ignored, so get_status with extra keys still succeeds.
std::expected<RequestBody, std::string> read_body(std::string_view type, const Fields& f) {
  if (type == "get_status") return GetStatus{};
  if (type == "get_setup") return GetSetup{};
  if (type == "reprint_last") return ReprintLast{};
  if (type == "open_settings") return OpenSettings{};
  if (type == "save_setup") {
    // Cannot go through PELLORA_READ, which assigns to an existing target: Fields has reference
    // members and no default constructor.
    auto settings = f.object("settings");
    if (!settings) return std::unexpected(settings.error());
    SaveSetup body;
    PELLORA_READ(body.settings, read_settings_fields(*settings));
    return body;
  }
  if (type == "print_random_label") {
    auto job = f.object("job");
    if (!job) return std::unexpected(job.error());
    PrintRandomLabel body;
    PELLORA_READ(body.job, read_job_fields(*job));
    return body;
  }
  if (type == "print_manual_label") {
    PrintManualLabel body;
    PELLORA_READ(body.code, f.text("code"));
    PELLORA_READ(body.requestId, f.text("requestId"));
    return body;
  }
  if (type == "set_paused") {
    SetPaused body;
    PELLORA_READ(body.paused, f.flag("paused"));
    return body;
  }
  if (type == "set_prefixes") {
    SetPrefixes body;
    PELLORA_READ(body.prefixes, f.text_list("prefixes"));
    return body;
  }
  std::string quoted;
  // The type comes from the input, so it is quoted and escaped before it is shortened: foo gives
  // unknown request type "foo".
  append_escaped(quoted, type);
  return std::unexpected("unknown request type " + clean_description(quoted));
}

// Fields keeps a reference to this set, so it has to live beyond the call. A finished JSON value
// cannot show repeated keys, since its map holds each name once.
const std::set<std::string>& no_repeats() {
  static const std::set<std::string> empty;
  return empty;
}

// ---------------------------------------------------------------------------------------------
// Writing.

// Appends the members of one object in the order they are given.
class ObjectWriter {
 public:
  // The braces follow the object's lifetime: the constructor writes the opening one and the
  // destructor the closing one. Until the writer is destroyed the text is incomplete.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // A copy would write a second closing brace into the same string.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator, the name and the colon, then returns the shared output. The caller must
  // append exactly one JSON value before the next call, or the object becomes malformed.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_escaped(out_, name);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view name, std::string_view value) { append_escaped(key(name), value); }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      text(name, *value);
    } else {
      key(name).append("null");
    }
  }
  // Formatted as a float, without widening, so that a width of 2.1 is written as 2.1.
  void number(std::string_view name, float value) { key(name).append(shortest(value)); }
  void integer(std::string_view name, std::uint64_t value) {
    key(name).append(std::to_string(value));
  }
  void flag(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
  void text_list(std::string_view name, const std::vector<std::string>& values) {
    std::string& out = key(name);
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_escaped(out, values[i]);
    }
    out.push_back(']');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Members appear in the order of these calls, which differs from setup_value, where they are
// sorted by name. The names must match those in read_settings_fields, so that written settings can
// be read back.
void write_settings(std::string& out, const AppSettings& s) {
  ObjectWriter w(out);
  w.optional_text("printerName", s.printerName);
  w.number("paperWidthIn", s.paperWidthIn);
  w.number("paperHeightIn", s.paperHeightIn);
  w.integer("dpi", s.dpi);
  w.number("offsetXMm", s.offsetXMm);
  w.number("offsetYMm", s.offsetYMm);
  w.number("scalePercent", s.scalePercent);
  w.optional_text("logoData", s.logoData);
  w.flag("paused", s.paused);
  w.text_list("prefixes", s.prefixes);
}

void write_record(std::string& out, const PrintJobRecord& r) {
  ObjectWriter w(out);
  w.text("jobId", r.jobId);
  w.text("sourceJobId", r.sourceJobId);
  w.text("code", r.code);
  w.text("payloadJson", r.payloadJson);
  w.text("status", r.status);
  w.text("createdAt", r.createdAt);
  w.text("updatedAt", r.updatedAt);
  // Written as null when not set, so a record has the same set of keys each time.
  w.optional_text("error", r.error);
  w.optional_text("spoolReference", r.spoolReference);
}

void write_printer(std::string& out, const PrinterInfo& p) {
  ObjectWriter w(out);
  w.text("name", p.name);
  w.text("displayName", p.displayName);
  w.flag("isDefault", p.isDefault);
}

// Serves both nlohmann types: json yields its keys in byte order, ordered_json in the order they
// were inserted. It recurses once for each level of nesting.
template <typename Json>
void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped(out, it.key());
        out.push_back(':');
        write_value(out, it.value());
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
        write_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      append_escaped(out, value.template get_ref<const typename Json::string_t&>());
      break;
    case nlohmann::json::value_t::boolean:
      out.append(value.template get<bool>() ? "true" : "false");
      break;
    // Signed and unsigned values are read separately, because an unsigned value above the signed
    // 64-bit maximum would come out wrong if read as signed.
    case nlohmann::json::value_t::number_integer:
      out.append(std::to_string(value.template get<std::int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(value.template get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      out.append(shortest(value.template get<double>()));
      break;
    case nlohmann::json::value_t::null:
    // Neither binary nor discarded values have a form in JSON text, so they are written as null.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out.append("null");
      break;
  }
}

// Indents by two spaces for each level. Empty containers and scalars go to write_value, so an
// empty object stays {} on its line instead of opening an empty block.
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
    // The closing bracket goes back to the depth of the line that opened it, one level above the
    // members.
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
    write_value(out, value);
  }
}

// Stores a float as a double without changing its value; written out later it shows the double's
// digits, so the float nearest 0.1 appears as 0.10000000149011612.
json widened(float value) {
  if (!std::isfinite(value)) return json(nullptr);
  return json(static_cast<double>(value));
}

json optional_value(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_value(std::string_view text) {
  // The structure readers need to see repeated keys; plain parsing keeps nlohmann's value.
  if (auto nul = refuse_nul(text); !nul) return std::unexpected(nul.error());
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& ex) {
    std::string_view what = ex.what();
    // Every nlohmann exception text begins with a tag in brackets, so there is no need to test for
    // its beginning here.
    if (auto tag_end = what.find("] "); tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    return std::unexpected(clean_description(what));
  } catch (const std::exception& ex) {
    return std::unexpected(clean_description(ex.what()));
  }
}

// Reads the type first, then the version, then the body, and returns the first problem met. An
// unknown type is therefore reported only once the version has been read without error.
std::expected<NativeRequest, std::string> read_request(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(document.error());
  if (!document->root.is_object())
    return std::unexpected(std::string("request must be a JSON object"));
  // The document is local to this call, so its strings may be moved out; fields refers to it and
  // must not outlive the function.
  Fields fields(document->root, document->repeated, "", "", true);
  std::string type;
  PELLORA_READ(type, fields.text("type"));
  NativeRequest request;
  std::uint64_t version = 0;
  // Only the range 0 to 255 is enforced here; no particular version is required.
  PELLORA_READ(version, fields.integer("version", std::numeric_limits<std::uint8_t>::max()));
  request.version = static_cast<std::uint8_t>(version);
  PELLORA_READ(request.body, read_body(type, fields));
  return request;
}

std::expected<AppSettings, std::string> read_settings(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(document.error());
  if (!document->root.is_object())
    return std::unexpected(std::string("settings must be a JSON object"));
  // The temporary Fields and the document both live until the settings have been read out, so the
  // references inside stay valid.
  return read_settings_fields(Fields(document->root, document->repeated, "", "", true));
}

std::expected<RandomLabelJob, std::string> read_job(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(document.error());
  if (!document->root.is_object()) return std::unexpected(std::string("job must be a JSON object"));
  return read_job_fields(Fields(document->root, document->repeated, "", "", true));
}

// Takes a value that is already parsed, such as one from parse_value, and applies the same rules
// as read_settings. Any repeated key was merged during that earlier parse and can no longer be
// noticed.
std::expected<AppSettings, std::string> settings_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("settings must be a JSON object"));
  try {
    return read_settings_fields(Fields(value, no_repeats(), "", "", false));
  } catch (const std::exception& ex) {
    return std::unexpected(clean_description(ex.what()));
  }
}

std::string to_json(const AppSettings& settings) {
  std::string out;
  write_settings(out, settings);
  return out;
}

std::string to_json(const RandomLabelJob& job) {
  std::string out;
  {
    // The inner scope ends the writer before the return, so the closing brace is in the text by
    // then. Otherwise it could be added after the result had already been moved out.
    ObjectWriter w(out);
    w.text("jobId", job.jobId);
    w.text("showId", job.showId);
    w.text("listingId", job.listingId);
    w.text("groupPrefix", job.groupPrefix);
    w.text("sequence", job.sequence);
    w.text("code", job.code);
    w.text("detectedAt", job.detectedAt);
  }
  return out;
}

std::string to_json(const PrintJobRecord& record) {
  std::string out;
  write_record(out, record);
  return out;
}

std::string to_json(const PrinterInfo& printer) {
  std::string out;
  write_printer(out, printer);
  return out;
}

std::string to_json(const AppStatePayload& state) {
  std::string out;
  {
    ObjectWriter w(out);
    // key returns the string that w writes to, so the nested object lands right after its name;
    // write_settings closes it before the next key is added.
    write_settings(w.key("settings"), state.settings);
    // Another name for out, not a separate buffer. The array must be closed before w.key is called
    // again.
    std::string& printers = w.key("printers");
    printers.push_back('[');
    for (std::size_t i = 0; i < state.printers.size(); ++i) {
      if (i > 0) printers.push_back(',');
      write_printer(printers, state.printers[i]);
    }
    printers.push_back(']');
    std::string& jobs = w.key("recentJobs");
    jobs.push_back('[');
    for (std::size_t i = 0; i < state.recentJobs.size(); ++i) {
      if (i > 0) jobs.push_back(',');
      write_record(jobs, state.recentJobs[i]);
    }
    jobs.push_back(']');
  }
  return out;
}

std::string to_json(const NativeResponse& r) {
  std::string out;
  out.reserve(128);
  {
    ObjectWriter w(out);
    w.flag("ok", r.ok);
    // Members that are not set are left out altogether, unlike optional_text, which writes null. A
    // response with only ok set to true is {"ok":true}.
    if (r.setup) write_value(w.key("setup"), *r.setup);
    if (r.jobId) w.text("jobId", *r.jobId);
    if (r.status) w.text("status", *r.status);
    if (r.code) w.text("code", *r.code);
    if (r.message) w.text("message", *r.message);
    if (r.configured) w.flag("configured", *r.configured);
    if (r.printerName) w.text("printerName", *r.printerName);
  }
  return out;
}

// No spaces or line breaks are added, and keys come out in byte order, the order in which this
// type stores them.
std::string to_compact_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Keeps the order in which the members were inserted.
std::string to_compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Builds the same members as to_json for AppStatePayload, but as a JSON value, so a member added
// to one has to be added to the other. Once written, the text differs in key order and in the
// digits of floats, which are widened here.
nlohmann::json setup_value(const AppStatePayload& state) {
  // nlohmann::json keeps object keys in a std::map, whose order is byte order.
  const AppSettings& s = state.settings;
  json settings = json::object();
  settings["printerName"] = optional_value(s.printerName);
  settings["paperWidthIn"] = widened(s.paperWidthIn);
  settings["paperHeightIn"] = widened(s.paperHeightIn);
  settings["dpi"] = s.dpi;
  settings["offsetXMm"] = widened(s.offsetXMm);
  settings["offsetYMm"] = widened(s.offsetYMm);
  settings["scalePercent"] = widened(s.scalePercent);
  settings["logoData"] = optional_value(s.logoData);
  settings["paused"] = s.paused;
  settings["prefixes"] = s.prefixes;

  json printers = json::array();
  for (const PrinterInfo& p : state.printers) {
    // nlohmann turns a braced list of string and value pairs into an object, so each printer is
    // one object and not an array of arrays.
    printers.push_back(
        {{"name", p.name}, {"displayName", p.displayName}, {"isDefault", p.isDefault}});
  }
  json jobs = json::array();
  for (const PrintJobRecord& r : state.recentJobs) {
    json record = json::object();
    record["jobId"] = r.jobId;
    record["sourceJobId"] = r.sourceJobId;
    record["code"] = r.code;
    record["payloadJson"] = r.payloadJson;
    record["status"] = r.status;
    record["createdAt"] = r.createdAt;
    record["updatedAt"] = r.updatedAt;
    record["error"] = optional_value(r.error);
    record["spoolReference"] = optional_value(r.spoolReference);
    jobs.push_back(std::move(record));
  }
  json out = json::object();
  out["settings"] = std::move(settings);
  out["printers"] = std::move(printers);
  out["recentJobs"] = std::move(jobs);
  return out;
}

// Empty text counts as valid. Each step moves on by the one to four bytes of a whole sequence, so
// the loop ends exactly at the end of the text.
bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Kept apart from the double version because the digits depend on the type: passing a float to
// format_double would show the digits of the widened value.
std::string format_float(float value) { return shortest(value); }

std::string format_double(double value) { return shortest(value); }

// Starts at depth 0 and adds no line break after the last bracket.
std::string to_pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

#undef PELLORA_READ

}  // namespace pellora::protocol
