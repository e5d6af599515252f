/*
 * Ties each message structure to a compile-time tuple of pairs, a JSON name and a pointer to
 * member, and runs one generic visitor over that tuple. for_each_field picks the FieldList
 * specialisation of the structure it is given and hands over the pairs until the visitor returns
 * false. The concept and the traits let generic code tell nested objects, lists of objects and
 * their optional forms from plain values at compile time. The tuples are constants, so their order
 * alone decides the member order of compact text and which of several reading problems is met
 * first.
 */
#pragma once
// One list of JSON members per structure of the message model, in the order they are written.
// The reader, the compact writer and the "setup" form all walk these lists, so each member is
// named in exactly one place.

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "protocol/messages.hpp"

namespace pellora::protocol {

// Holds a pointer to member rather than to an object; the caller supplies the object, as in
// value.*field.member, so one constant serves both reading and writing.
template <typename Struct, typename Member>
struct Field {
  std::string_view name;
  Member Struct::*member;
};

template <typename Struct, typename Member>
constexpr Field<Struct, Member> field(std::string_view name, Member Struct::*member) {
  return {name, member};
}

// Specialised below for every structure that has a JSON object form.
template <typename Struct>
struct FieldList;

// The primary FieldList is only declared, so naming its members for a float or a string fails
// quietly and the concept is false. A specialisation must be declared before anything first asks
// about its type.
template <typename T>
concept HasFields = requires {
  FieldList<T>::members;
};

// A vector of strings stays false here, since its elements have no field list, and is handled as a
// plain value.
template <typename T>
struct IsListOfObjects : std::false_type {};
template <HasFields T>
struct IsListOfObjects<std::vector<T>> : std::true_type {};

// A list of objects or null.
template <typename T>
struct IsOptionalList : std::false_type {};
template <typename T>
requires IsListOfObjects<T>::value struct IsOptionalList<std::optional<T>> : std::true_type {
};

// An object or null.
template <typename T>
struct IsOptionalObject : std::false_type {};
// Never overlaps with IsOptionalList: a vector has no field list of its own.
template <HasFields T>
struct IsOptionalObject<std::optional<T>> : std::true_type {};

// Calls visit on each member's Field in order while it returns true; false when one did not.
template <HasFields Struct, typename Visit>
bool for_each_field(Visit&& visit) {
  // The && fold runs left to right and stops at the first false, so later members are not visited.
  // Over an empty tuple it is true, which is what lets requests without members be read.
  return std::apply([&](const auto&... fields) { return (visit(fields) && ...); },
                    FieldList<Struct>::members);
}

// If both dpi and prefixes are unreadable, the error is about dpi, because it stands earlier.
template <>
struct FieldList<AppSettings> {
  static constexpr auto members = std::tuple{
      field("printerName", &AppSettings::printerName),
      field("paperWidthIn", &AppSettings::paperWidthIn),
      field("paperHeightIn", &AppSettings::paperHeightIn),
      field("dpi", &AppSettings::dpi),
      field("offsetXMm", &AppSettings::offsetXMm),
      field("offsetYMm", &AppSettings::offsetYMm),
      field("scalePercent", &AppSettings::scalePercent),
      field("logoData", &AppSettings::logoData),
      field("paused", &AppSettings::paused),
      field("prefixes", &AppSettings::prefixes),
  };
};

template <>
struct FieldList<RandomLabelJob> {
  static constexpr auto members = std::tuple{
      field("jobId", &RandomLabelJob::jobId),
      field("showId", &RandomLabelJob::showId),
      field("listingId", &RandomLabelJob::listingId),
      field("groupPrefix", &RandomLabelJob::groupPrefix),
      field("sequence", &RandomLabelJob::sequence),
      field("code", &RandomLabelJob::code),
      field("detectedAt", &RandomLabelJob::detectedAt),
  };
};

// payloadJson is a string member, so JSON kept in it is written as one escaped string literal, not
// as a nested object. status is the plain text, not a JobStatus.
template <>
struct FieldList<PrintJobRecord> {
  static constexpr auto members = std::tuple{
      field("jobId", &PrintJobRecord::jobId),
      field("sourceJobId", &PrintJobRecord::sourceJobId),
      field("code", &PrintJobRecord::code),
      field("payloadJson", &PrintJobRecord::payloadJson),
      field("status", &PrintJobRecord::status),
      field("createdAt", &PrintJobRecord::createdAt),
      field("updatedAt", &PrintJobRecord::updatedAt),
      field("error", &PrintJobRecord::error),
      field("spoolReference", &PrintJobRecord::spoolReference),
  };
};

// A row of the window's job list: the stored record's members, then what the print system
// says of it.
template <>
struct FieldList<RecentJob> {
  // The record's pairs point into PrintJobRecord and work on a RecentJob through its base. A
  // member added to the record's list therefore appears in these rows too.
  static constexpr auto members = std::tuple_cat(FieldList<PrintJobRecord>::members,
                                                 std::tuple{field("spooler", &RecentJob::spooler)});
};

template <>
struct FieldList<SpoolerJob> {
  static constexpr auto members = std::tuple{
      field("state", &SpoolerJob::state),
      field("reasons", &SpoolerJob::reasons),
      field("sheets", &SpoolerJob::sheets),
      field("message", &SpoolerJob::message),
  };
};

// Read row by row, not down the columns: verdict, percent, detail, then the left, top, right and
// bottom margins.
template <>
struct FieldList<FitVerdict> {
  static constexpr auto members = std::tuple{
      field("verdict", &FitVerdict::verdict),         field("percent", &FitVerdict::percent),
      field("detail", &FitVerdict::detail),           field("offLeftMm", &FitVerdict::offLeftMm),
      field("offTopMm", &FitVerdict::offTopMm),       field("offRightMm", &FitVerdict::offRightMm),
      field("offBottomMm", &FitVerdict::offBottomMm),
  };
};

template <>
struct FieldList<PrinterStatus> {
  static constexpr auto members = std::tuple{
      field("printer", &PrinterStatus::printer),
      field("state", &PrinterStatus::state),
      field("accepting", &PrinterStatus::accepting),
      field("reasons", &PrinterStatus::reasons),
      field("message", &PrinterStatus::message),
      field("waiting", &PrinterStatus::waiting),
      field("fit", &PrinterStatus::fit),
  };
};

template <>
struct FieldList<CancelledLabels> {
  static constexpr auto members = std::tuple{field("cancelled", &CancelledLabels::cancelled)};
};

template <>
struct FieldList<PrinterInfo> {
  static constexpr auto members = std::tuple{
      field("name", &PrinterInfo::name),
      field("displayName", &PrinterInfo::displayName),
      field("isDefault", &PrinterInfo::isDefault),
  };
};

// recentJobs holds plain stored records here, so its rows have no spooler member; the rows of
// RecentJobsUpdate do.
template <>
struct FieldList<AppStatePayload> {
  static constexpr auto members = std::tuple{
      field("settings", &AppStatePayload::settings),
      field("printers", &AppStatePayload::printers),
      field("recentJobs", &AppStatePayload::recentJobs),
  };
};

template <>
struct FieldList<WindowState> {
  static constexpr auto members = std::tuple_cat(
      FieldList<AppStatePayload>::members, std::tuple{field("logoNote", &WindowState::logoNote)});
};

// The JSON name recentJobs differs from the C++ name recent_jobs. An empty optional is written as
// null, which a receiver can tell from [], a job list with no rows.
template <>
struct FieldList<RecentJobsUpdate> {
  static constexpr auto members = std::tuple{
      field("version", &RecentJobsUpdate::version),
      field("recentJobs", &RecentJobsUpdate::recent_jobs),
      field("paused", &RecentJobsUpdate::paused),
  };
};

// The request bodies, each beside its "type".
template <>
struct FieldList<GetStatus> {
  // With nothing to visit, read_fields returns a default body without looking up a member.
  static constexpr std::tuple<> members{};
};
template <>
struct FieldList<GetSetup> {
  static constexpr std::tuple<> members{};
};
template <>
struct FieldList<ReprintLast> {
  static constexpr std::tuple<> members{};
};
template <>
struct FieldList<OpenSettings> {
  static constexpr std::tuple<> members{};
};
// The nested profile is read through the AppSettings list. Reading does not call validate, so the
// rules on sizes and ranges are still to be applied.
template <>
struct FieldList<SaveSetup> {
  static constexpr auto members = std::tuple{field("settings", &SaveSetup::settings)};
};
template <>
struct FieldList<PrintRandomLabel> {
  static constexpr auto members = std::tuple{field("job", &PrintRandomLabel::job)};
};
template <>
struct FieldList<PrintManualLabel> {
  static constexpr auto members = std::tuple{
      field("code", &PrintManualLabel::code),
      field("requestId", &PrintManualLabel::requestId),
  };
};
template <>
struct FieldList<SetPaused> {
  static constexpr auto members = std::tuple{field("paused", &SetPaused::paused)};
};
template <>
struct FieldList<SetPrefixes> {
  static constexpr auto members = std::tuple{field("prefixes", &SetPrefixes::prefixes)};
};

}  // namespace pellora::protocol
