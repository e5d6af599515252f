#pragma once
// Reading and writing of the message model. Nothing else in the program formats JSON by
// hand: every module goes through these helpers. The bodies live in json_reader.cpp (strict
// parsing), json_writer.cpp (exact text forms) and message_json.cpp (the structures, driven
// by the field lists of message_fields.hpp).

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/utf8_text.hpp"
#include "protocol/messages.hpp"

namespace pellora::protocol {

// Strict reading. The error is a one-line description of the first problem.
std::expected<NativeRequest, std::string> read_request(std::string_view text);
std::expected<AppSettings, std::string> read_settings(std::string_view text);
std::expected<RandomLabelJob, std::string> read_job(std::string_view text);
// The same rules applied to an already parsed value (the desktop bridge's arguments).
std::expected<AppSettings, std::string> settings_from_value(const nlohmann::json& value);
// Any single JSON document: UTF-8, nothing but white space after it. Repeated keys keep the
// last value (callers that care read through the structure readers above).
std::expected<nlohmann::json, std::string> parse_value(std::string_view text);

// Compact writing in the tables' key order; floats in shortest single-precision form.
std::string to_json(const AppSettings& settings);
std::string to_json(const RandomLabelJob& job);
std::string to_json(const PrintJobRecord& record);
std::string to_json(const PrinterInfo& printer);
std::string to_json(const AppStatePayload& state);
std::string to_json(const NativeResponse& response);
std::string to_json(const RecentJobsUpdate& update);
std::string to_json(const SpoolerJob& job);
std::string to_json(const PrinterStatus& status);
std::string to_json(const CancelledLabels& cancelled);
// A text as one JSON string (a path, a printer name, a data URL).
std::string to_json(std::string_view text);
// Compact text of any value: object keys in the value's own order, doubles in shortest form.
std::string to_compact_json(const nlohmann::json& value);
std::string to_compact_json(const nlohmann::ordered_json& value);

// The "setup" form: keys sorted by byte, floats widened to double.
nlohmann::json setup_value(const AppStatePayload& state);
// One job record in the same form.
nlohmann::json setup_value(const PrintJobRecord& record);

// A float in the shortest text that reads back to the same float, "2.0" for whole values,
// "null" when not finite.
std::string format_float(float value);
// The same for a double (diagnostics and the setup form).
std::string format_double(double value);

// Whether text is well-formed UTF-8 (what every string written as JSON should be).
inline bool is_utf8(std::string_view text) { return platform::is_valid_utf8(text); }

// Two-space pretty text with no final newline, slash and non-ASCII unescaped, other control
// characters as \u00xx (host manifest, diagnostics). Object keys in the value's own order.
std::string to_pretty_json(const nlohmann::ordered_json& value);

}  // namespace pellora::protocol
