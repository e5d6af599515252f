// The message model's structures to and from JSON, driven by their field lists.

#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

#include "protocol/json_io.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/message_fields.hpp"

namespace pellora::protocol {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Reading.

template <HasFields Struct>
std::expected<Struct, std::string> read_fields(const ObjectReader& reader);

// A member with its own field list is read by recursion: for save_setup, "settings" is opened as
// an object and the AppSettings list is walked inside it. Other members are read in one step.
template <typename Member>
std::expected<Member, std::string> read_member(const ObjectReader& reader, std::string_view name) {
  if constexpr (HasFields<Member>) {
    auto object = reader.object(name);
    if (!object) return std::unexpected(object.error());
    return read_fields<Member>(*object);
  } else {
    // Request structures hold no lists of objects, only text, numbers, flags, optional text and
    // lists of strings, so this branch has no case for such lists.
    return reader.read<Member>(name);
  }
}

// Stops at the first problem: members are read in list order, so the first one wrong in that
// order is the one named.
template <HasFields Struct>
std::expected<Struct, std::string> read_fields(const ObjectReader& reader) {
  // On success each listed member has been assigned, so the defaults set here do not stand in for
  // a missing member. On failure the half-filled structure is dropped.
  Struct out;
  std::string error;
  // for_each_field reports only true or false, so the message leaves the visitor through the
  // captured error string.
  const bool read_all = for_each_field<Struct>([&](const auto& field) {
    using Member = std::remove_cvref_t<decltype(out.*field.member)>;
    auto value = read_member<Member>(reader, field.name);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out.*field.member = std::move(*value);
    return true;
  });
  if (!read_all) return std::unexpected(std::move(error));
  return out;
}

// Gives each request type a reader with the same signature, so that plain function pointers to
// them can share one table.
template <typename Body>
std::expected<RequestBody, std::string> read_body_as(const ObjectReader& reader) {
  auto body = read_fields<Body>(reader);
  if (!body) return std::unexpected(std::move(body.error()));
  return RequestBody(std::move(*body));
}

struct BodyType {
  std::string_view type;
  std::expected<RequestBody, std::string> (*read)(const ObjectReader&);
};

// A new request type needs a row here, a FieldList and an alternative in RequestBody. Without the
// row it is answered as unknown. The names are distinct, so row order does not affect the result.
constexpr BodyType kBodyTypes[] = {
    {"get_status", &read_body_as<GetStatus>},
    {"get_setup", &read_body_as<GetSetup>},
    {"reprint_last", &read_body_as<ReprintLast>},
    {"open_settings", &read_body_as<OpenSettings>},
    {"save_setup", &read_body_as<SaveSetup>},
    {"print_random_label", &read_body_as<PrintRandomLabel>},
    {"print_manual_label", &read_body_as<PrintManualLabel>},
    {"set_paused", &read_body_as<SetPaused>},
    {"set_prefixes", &read_body_as<SetPrefixes>},
};

// The match is exact and case-sensitive: "set_paused" finds its row, "Set_Paused" does not.
std::expected<RequestBody, std::string> read_body(std::string_view type,
                                                  const ObjectReader& reader) {
  for (const BodyType& body : kBodyTypes) {
    if (body.type == type) return body.read(reader);
  }
  // The type is the sender's own text, so it is quoted as a JSON literal first; quotes and control
  // characters in it then appear escaped in the message.
  std::string quoted;
  append_escaped(quoted, type);
  return std::unexpected("unknown request type " + clean_description(quoted));
}

template <HasFields Struct>
std::expected<Struct, std::string> read_document(std::string_view text,
                                                 std::string_view not_object) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(document.error());
  // Valid JSON may also be an array, a number or null, and members can only be looked up in an
  // object.
  if (!document->root.is_object()) return std::unexpected(std::string(not_object));
  return read_fields<Struct>(ObjectReader(document->root, document->repeated, "", "", true));
}

// An already parsed nlohmann object holds each key once, so there are no repeats to report. The
// set is static so that the returned reference outlives the call.
const std::set<std::string>& no_repeats() {
  static const std::set<std::string> empty;
  return empty;
}

// ---------------------------------------------------------------------------------------------
// Compact writing, in list order.

template <HasFields Struct>
void write_fields(std::string& out, const Struct& value);

// Commas go before each element but the first, so one element gets no comma and an empty vector
// gives [].
template <HasFields Struct>
void write_list(std::string& out, const std::vector<Struct>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_fields(out, values[i]);
  }
  out.push_back(']');
}

// Chooses the written form from the member's type at compile time. Nested objects and lists are
// appended straight to the string that writer.key returns, without a temporary text.
template <typename Member>
void write_member(ObjectWriter& writer, std::string_view name, const Member& value) {
  if constexpr (HasFields<Member>) {
    write_fields(writer.key(name), value);
  } else if constexpr (IsListOfObjects<Member>::value) {
    write_list(writer.key(name), value);
  } else if constexpr (IsOptionalList<Member>::value) {
    // The key is written either way, so an unset list reads as null instead of being absent.
    if (value) {
      write_list(writer.key(name), *value);
    } else {
      writer.key(name).append("null");
    }
  } else if constexpr (IsOptionalObject<Member>::value) {
    if (value) {
      write_fields(writer.key(name), *value);
    } else {
      writer.key(name).append("null");
    }
  } else if constexpr (std::is_same_v<Member, std::string>) {
    // The explicit view is needed: a std::string converts equally well to a string_view and to an
    // optional string, so the call to field would be ambiguous.
    writer.field(name, std::string_view(value));
  } else {
    writer.field(name, value);
  }
}

template <HasFields Struct>
void write_fields(std::string& out, const Struct& value) {
  // The constructor writes the opening brace and the destructor the closing one. A nested object
  // is thus closed when its own call returns, before the outer writer goes on to its next member.
  ObjectWriter writer(out);
  for_each_field<Struct>([&](const auto& field) {
    write_member(writer, field.name, value.*field.member);
    return true;
  });
}

template <HasFields Struct>
std::string compact(const Struct& value) {
  std::string out;
  write_fields(out, value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The "setup" form: nlohmann::json keeps object keys in a std::map, whose order is byte order;
// floats are widened to double.

template <HasFields Struct>
json form_value(const Struct& value);

// Has no branch for optional objects or optional lists, because neither structure passed to
// setup_value contains one.
template <typename Member>
json form_member(const Member& value) {
  if constexpr (HasFields<Member>) {
    return form_value(value);
  } else if constexpr (IsListOfObjects<Member>::value) {
    // Starts as an array, since a default json value is null and an empty vector must give [].
    json list = json::array();
    for (const auto& item : value) list.push_back(form_value(item));
    return list;
  } else if constexpr (std::is_same_v<Member, float>) {
    // JSON has no NaN or infinity, so these become null. Other values keep the float's exact value
    // when widened: 0.1f becomes 0.10000000149011612.
    if (!std::isfinite(value)) return json(nullptr);
    return json(static_cast<double>(value));
  } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
    return value ? json(*value) : json(nullptr);
  } else {
    return json(value);
  }
}

template <HasFields Struct>
json form_value(const Struct& value) {
  json out = json::object();
  for_each_field<Struct>([&](const auto& field) {
    out[std::string(field.name)] = form_member(value.*field.member);
    return true;
  });
  return out;
}

}  // namespace

// Checks go in a fixed order: syntax, object, type, version, body. A request with both a missing
// type and a bad version is told about the type.
std::expected<NativeRequest, std::string> read_request(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(document.error());
  if (!document->root.is_object()) {
    return std::unexpected(std::string("request must be a JSON object"));
  }
  ObjectReader reader(document->root, document->repeated, "", "", true);
  auto type = reader.read<std::string>("type");
  if (!type) return std::unexpected(std::move(type.error()));
  // The number is only read here, not compared with kProtocolVersion; it is passed on in
  // NativeRequest for the caller to judge.
  auto version = reader.read<std::uint8_t>("version");
  if (!version) return std::unexpected(std::move(version.error()));
  // The body's members sit beside "type" in the same object, as in
  // {"type":"set_paused","version":1,"paused":true}, so the same reader is used.
  auto body = read_body(*type, reader);
  if (!body) return std::unexpected(std::move(body.error()));
  return NativeRequest{*version, std::move(*body)};
}

// Does not call validate, so a profile returned from here may still break its rules.
std::expected<AppSettings, std::string> read_settings(std::string_view text) {
  return read_document<AppSettings>(text, "settings must be a JSON object");
}

std::expected<RandomLabelJob, std::string> read_job(std::string_view text) {
  return read_document<RandomLabelJob>(text, "job must be a JSON object");
}

std::expected<AppSettings, std::string> settings_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("settings must be a JSON object"));
  // Turns an exception thrown while reading into the error text, so a caller has one kind of
  // failure to handle.
  try {
    return read_fields<AppSettings>(ObjectReader(value, no_repeats(), "", "", false));
  } catch (const std::exception& ex) {
    return std::unexpected(clean_description(ex.what()));
  }
}

std::string to_json(const AppSettings& settings) { return compact(settings); }
std::string to_json(const RandomLabelJob& job) { return compact(job); }
// The parameter's type selects the field list: a RecentJob bound to this reference would be
// written without its spooler.
std::string to_json(const PrintJobRecord& record) { return compact(record); }
std::string to_json(const PrinterInfo& printer) { return compact(printer); }
std::string to_json(const AppStatePayload& state) { return compact(state); }
std::string to_json(const RecentJobsUpdate& update) { return compact(update); }
std::string to_json(const SpoolerJob& job) { return compact(job); }
std::string to_json(const PrinterStatus& status) { return compact(status); }
std::string to_json(const CancelledLabels& cancelled) { return compact(cancelled); }

// Written by hand because unset members are left out here, not written as null. A ready answer
// with no printer is {"ok":true,"status":"ready","configured":false}.
std::string to_json(const NativeResponse& r) {
  std::string out;
  out.reserve(128);
  {
    // The inner block ends the writer's life before the return, so the closing brace is in the
    // string when it is handed back.
    ObjectWriter w(out);
    w.field("ok", r.ok);
    if (r.setup) write_value(w.key("setup"), *r.setup);
    if (r.jobId) w.field("jobId", std::string_view(*r.jobId));
    if (r.status) w.field("status", std::string_view(*r.status));
    if (r.code) w.field("code", std::string_view(*r.code));
    if (r.message) w.field("message", std::string_view(*r.message));
    if (r.configured) w.field("configured", *r.configured);
    if (r.printerName) w.field("printerName", std::string_view(*r.printerName));
  }
  return out;
}

// Keys are sorted at each level, so the top one holds printers, recentJobs, settings, where the
// compact form has settings first.
nlohmann::json setup_value(const AppStatePayload& state) { return form_value(state); }

nlohmann::json setup_value(const PrintJobRecord& record) { return form_value(record); }

}  // namespace pellora::protocol
