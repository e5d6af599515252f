#include "printer/ipp_client.hpp"

#include <cups/cups.h>
#include <cups/http.h>
#include <cups/ipp.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellora::printer {
namespace {

using Clock = std::chrono::steady_clock;

// Attribute names arrive as views; libcups wants terminated strings.
ipp_attribute_t* find(ipp_t* attributes, std::string_view name) {
  if (attributes == nullptr) return nullptr;
  return ippFindAttribute(attributes, std::string(name).c_str(), IPP_TAG_ZERO);
}

bool is_text_tag(ipp_tag_t tag) {
  switch (tag) {
    case IPP_TAG_TEXT:
    case IPP_TAG_NAME:
    case IPP_TAG_KEYWORD:
    case IPP_TAG_URI:
    case IPP_TAG_URISCHEME:
    case IPP_TAG_CHARSET:
    case IPP_TAG_LANGUAGE:
    case IPP_TAG_MIMETYPE:
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG:
      return true;
    default:
      return false;
  }
}

// One value as text: strings as they are, an enum as its keyword.
std::optional<std::string> value_text(ipp_attribute_t* attribute, int index) {
  const ipp_tag_t tag = ippGetValueTag(attribute);
  if (is_text_tag(tag)) {
    const char* text = ippGetString(attribute, index, nullptr);
    if (text == nullptr) return std::nullopt;
    return std::string(text);
  }
  if (tag == IPP_TAG_ENUM) {
    const char* name = ippGetName(attribute);
    return std::string(ippEnumString(name != nullptr ? name : "", ippGetInteger(attribute, index)));
  }
  return std::nullopt;
}

// A CUPS queue name as lpadmin allows it: printable, no space, no slash, quote or '#'. Any
// other text never reaches a request's URI.
bool is_queue_name(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '#' || c == '\'' || c == '"';
  });
}

void add_requested(ipp_t* request, std::span<const std::string_view> names) {
  if (names.empty()) return;
  std::vector<std::string> owned(names.begin(), names.end());
  std::vector<const char*> pointers;
  pointers.reserve(owned.size());
  for (const std::string& name : owned) pointers.push_back(name.c_str());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(pointers.size()), nullptr, pointers.data());
}

// libcups keeps one password callback per thread, and its own asks on the terminal the
// program was started from. Nothing here lets libcups authenticate, and should anything ever
// do so, the answer is no password: a server that wants one is a state to show, not a prompt.
const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

std::string seconds(std::chrono::milliseconds span) {
  return fmt::format("{} s", std::chrono::duration<double>(span).count());
}

}  // namespace

std::string IppError::display() const {
  switch (kind) {
    case Kind::NotAnswering:
      return "the print system is not answering: " + detail;
    case Kind::NotFound:
      return "the print system does not know " + detail;
    case Kind::Refused:
      return "the print system refused the request: " + detail;
    case Kind::NeedsPassword:
      return "the print server asks for a password";
    case Kind::NotAllowed:
      return "the print server does not allow it: " + detail;
    case Kind::Unreadable:
      return "the print system's answer could not be read: " + detail;
  }
  return detail;
}

std::optional<std::string> IppView::text(std::string_view name) const {
  ipp_attribute_t* attribute = find(attributes_, name);
  if (attribute == nullptr || ippGetCount(attribute) < 1) return std::nullopt;
  return value_text(attribute, 0);
}

std::vector<std::string> IppView::keywords(std::string_view name) const {
  std::vector<std::string> out;
  ipp_attribute_t* attribute = find(attributes_, name);
  if (attribute == nullptr) return out;
  for (int i = 0, n = ippGetCount(attribute); i < n; ++i) {
    if (auto value = value_text(attribute, i)) out.push_back(std::move(*value));
  }
  return out;
}

std::optional<std::int32_t> IppView::integer(std::string_view name) const {
  auto values = integers(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::vector<std::int32_t> IppView::integers(std::string_view name) const {
  std::vector<std::int32_t> out;
  ipp_attribute_t* attribute = find(attributes_, name);
  if (attribute == nullptr) return out;
  const ipp_tag_t tag = ippGetValueTag(attribute);
  if (tag != IPP_TAG_INTEGER && tag != IPP_TAG_ENUM) return out;
  for (int i = 0, n = ippGetCount(attribute); i < n; ++i) {
    out.push_back(ippGetInteger(attribute, i));
  }
  return out;
}

std::optional<bool> IppView::boolean(std::string_view name) const {
  ipp_attribute_t* attribute = find(attributes_, name);
  if (attribute == nullptr || ippGetValueTag(attribute) != IPP_TAG_BOOLEAN ||
      ippGetCount(attribute) < 1) {
    return std::nullopt;
  }
  return ippGetBoolean(attribute, 0) != 0;
}

std::vector<IppView::Range> IppView::ranges(std::string_view name) const {
  std::vector<Range> out;
  ipp_attribute_t* attribute = find(attributes_, name);
  if (attribute == nullptr) return out;
  const ipp_tag_t tag = ippGetValueTag(attribute);
  for (int i = 0, n = ippGetCount(attribute); i < n; ++i) {
    if (tag == IPP_TAG_RANGE) {
      int upper = 0;
      const int lower = ippGetRange(attribute, i, &upper);
      out.push_back({lower, upper});
    } else if (tag == IPP_TAG_INTEGER) {
      const int value = ippGetInteger(attribute, i);
      out.push_back({value, value});
    }
  }
  return out;
}

std::vector<IppView::Resolution> IppView::resolutions(std::string_view name) const {
  std::vector<Resolution> out;
  ipp_attribute_t* attribute = find(attributes_, name);
  if (attribute == nullptr || ippGetValueTag(attribute) != IPP_TAG_RESOLUTION) return out;
  for (int i = 0, n = ippGetCount(attribute); i < n; ++i) {
    int y = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    const int x = ippGetResolution(attribute, i, &y, &units);
    // libcups keeps the message's units byte as it came, any value: read as a number, not as
    // the enumeration (a value outside it is no unit at all, and that value is skipped).
    std::underlying_type_t<ipp_res_t> unit = 0;
    std::memcpy(&unit, &units, sizeof unit);
    if (unit == IPP_RES_PER_CM) {
      out.push_back({static_cast<std::int32_t>(std::lround(x * 2.54)),
                     static_cast<std::int32_t>(std::lround(y * 2.54))});
    } else if (unit == IPP_RES_PER_INCH) {
      out.push_back({x, y});
    }
  }
  return out;
}

std::vector<IppView> IppView::collections(std::string_view name) const {
  std::vector<IppView> out;
  ipp_attribute_t* attribute = find(attributes_, name);
  if (attribute == nullptr || ippGetValueTag(attribute) != IPP_TAG_BEGIN_COLLECTION) return out;
  for (int i = 0, n = ippGetCount(attribute); i < n; ++i) {
    out.emplace_back(ippGetCollection(attribute, i));
  }
  return out;
}

IppResponse::IppResponse(ipp_t* response) : response_(response) {}

void IppResponse::Delete::operator()(ipp_t* response) const { ippDelete(response); }

std::expected<IppResponse, std::string> parse_ipp_message(std::span<const std::uint8_t> bytes) {
  // libcups decodes collections by recursion and keeps every value it meets: a message that
  // nests thousands deep or holds a million values never reaches it.
  if (auto outline = check_ipp_outline(bytes); !outline) return std::unexpected(outline.error());
  struct Source {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
  } source{bytes};
  const auto read = [](void* context, ipp_uchar_t* buffer, size_t wanted) -> ssize_t {
    auto* from = static_cast<Source*>(context);
    const std::size_t n = std::min(wanted, from->bytes.size() - from->at);
    if (n > 0) std::memcpy(buffer, from->bytes.data() + from->at, n);
    from->at += n;
    return static_cast<ssize_t>(n);
  };
  IppResponse message(ippNew());
  const ipp_state_t state = ippReadIO(&source, read, 1, nullptr, message.view().raw());
  if (state != IPP_STATE_DATA) return std::unexpected(std::string("not a whole IPP message"));
  return message;
}

std::vector<IppResponse> job_groups(const IppView& answer) {
  std::vector<IppResponse> jobs;
  ipp_t* current = nullptr;
  for (ipp_attribute_t* attribute = ippFirstAttribute(answer.raw()); attribute != nullptr;
       attribute = ippNextAttribute(answer.raw())) {
    // A separator (no name) ends a group; attributes of other groups belong to no job.
    if (ippGetName(attribute) == nullptr || ippGetGroupTag(attribute) != IPP_TAG_JOB) {
      current = nullptr;
      continue;
    }
    if (current == nullptr) {
      current = ippNew();
      jobs.emplace_back(current);
    }
    ippCopyAttribute(current, attribute, 0);
  }
  return jobs;
}

IppConnection::IppConnection(HttpLink link, std::chrono::milliseconds deadline)
    : link_(std::move(link)), deadline_(deadline) {}

std::expected<IppConnection, IppError> IppConnection::open(std::chrono::milliseconds deadline) {
  cupsSetPasswordCB2(no_password, nullptr);
  auto link = HttpLink::open(Clock::now() + deadline);
  if (!link) {
    if (link.error().kind == LinkError::Kind::Late) {
      return std::unexpected(
          IppError{IppError::Kind::NotAnswering,
                   fmt::format("no connection to {} within {}", cupsServer(), seconds(deadline))});
    }
    return std::unexpected(IppError{IppError::Kind::NotAnswering, link.error().detail});
  }
  return IppConnection(std::move(*link), deadline);
}

IppError IppConnection::failed(const LinkError& error, std::string_view what) const {
  switch (error.kind) {
    case LinkError::Kind::Late:
      return IppError{IppError::Kind::NotAnswering,
                      fmt::format("no answer within {}", seconds(deadline_))};
    case LinkError::Kind::TooLarge:
      return IppError{IppError::Kind::Unreadable, fmt::format("{}: {}", what, error.detail)};
    case LinkError::Kind::NoConnection:
    case LinkError::Kind::Lost:
      break;
  }
  return IppError{IppError::Kind::NotAnswering, error.detail};
}

namespace {

// What an HTTP status other than 200 means for a request about `what`. Redirects are not
// followed: the program asks the scheduler lp uses, and nothing else.
IppError http_refusal(int status, std::string_view what) {
  switch (status) {
    case 401:
      return IppError{IppError::Kind::NeedsPassword, std::string(what)};
    case 403:
      return IppError{IppError::Kind::NotAllowed, fmt::format("{}: HTTP 403", what)};
    case 404:
      return IppError{IppError::Kind::NotFound, std::string(what)};
    default:
      if (status >= 300 && status < 400) {
        return IppError{
            IppError::Kind::Refused,
            fmt::format("{}: the print server sent it elsewhere (HTTP {})", what, status)};
      }
      return IppError{IppError::Kind::Refused, fmt::format("{}: HTTP {}", what, status)};
  }
}

}  // namespace

std::expected<IppResponse, IppError> IppConnection::send(ipp_t* request, std::string_view what,
                                                         std::string_view resource) {
  AnswerBody answer(kAnswerBytes);
  const auto status = link_.post(request, answer, std::string(resource));
  ippDelete(request);
  if (!status) return std::unexpected(failed(status.error(), what));
  if (*status != 200) return std::unexpected(http_refusal(*status, what));
  auto parsed = parse_ipp_message(
      {reinterpret_cast<const std::uint8_t*>(answer.bytes().data()), answer.bytes().size()});
  if (!parsed) {
    return std::unexpected(
        IppError{IppError::Kind::Unreadable, fmt::format("{}: {}", what, parsed.error())});
  }
  const ipp_status_t ipp_status = ippGetStatusCode(parsed->view().raw());
  if (ipp_status == IPP_STATUS_ERROR_NOT_FOUND) {
    return std::unexpected(IppError{IppError::Kind::NotFound, std::string(what)});
  }
  if (ipp_status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    const char* text = ippGetString(
        ippFindAttribute(parsed->view().raw(), "status-message", IPP_TAG_TEXT), 0, nullptr);
    const bool not_allowed = ipp_status == IPP_STATUS_ERROR_FORBIDDEN ||
                             ipp_status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
                             ipp_status == IPP_STATUS_ERROR_NOT_AUTHORIZED;
    return std::unexpected(
        IppError{not_allowed ? IppError::Kind::NotAllowed : IppError::Kind::Refused,
                 fmt::format("{}: {}", what, text != nullptr ? text : ippErrorString(ipp_status))});
  }
  return std::move(*parsed);
}

namespace {

// A request about a local queue or one job, asked as the user the program runs as (the one
// who submitted our jobs, whom the scheduler lets see and cancel them). The caller has checked
// the queue's name.
ipp_t* new_request(ipp_op_t operation, const char* target, const char* path_format,
                   const auto& what) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   path_format, what);
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, target, nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

ipp_t* queue_request(ipp_op_t operation, std::string_view queue) {
  return new_request(operation, "printer-uri", "/printers/%s", std::string(queue).c_str());
}

// A job named by its queue and number: the scheduler then answers only for a job of that
// queue, never for another queue's job that took the number.
ipp_t* job_request(ipp_op_t operation, std::string_view queue, int job_id) {
  ipp_t* request = queue_request(operation, queue);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  return request;
}

}  // namespace

std::expected<IppResponse, IppError> IppConnection::printer_attributes(
    std::string_view queue, std::span<const std::string_view> names) {
  const std::string what = fmt::format("the printer \"{}\"", queue);
  if (!is_queue_name(queue)) return std::unexpected(IppError{IppError::Kind::NotFound, what});
  ipp_t* request = queue_request(IPP_OP_GET_PRINTER_ATTRIBUTES, queue);
  add_requested(request, names);
  return send(request, what);
}

std::expected<IppResponse, IppError> IppConnection::job_attributes(
    std::string_view queue, int job_id, std::span<const std::string_view> names) {
  const std::string what = fmt::format("the job {}-{}", queue, job_id);
  if (!is_queue_name(queue)) return std::unexpected(IppError{IppError::Kind::NotFound, what});
  ipp_t* request = job_request(IPP_OP_GET_JOB_ATTRIBUTES, queue, job_id);
  add_requested(request, names);
  return send(request, what);
}

std::expected<IppResponse, IppError> IppConnection::unfinished_jobs(
    std::string_view queue, std::span<const std::string_view> names) {
  const std::string what = fmt::format("the printer \"{}\"", queue);
  if (!is_queue_name(queue)) return std::unexpected(IppError{IppError::Kind::NotFound, what});
  ipp_t* request = queue_request(IPP_OP_GET_JOBS, queue);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  std::vector<std::string_view> with_id(names.begin(), names.end());
  with_id.push_back("job-id");
  add_requested(request, with_id);
  return send(request, what);
}

std::expected<void, IppError> IppConnection::cancel_job(std::string_view queue, int job_id) {
  const std::string what = fmt::format("the job {}-{}", queue, job_id);
  if (!is_queue_name(queue)) return std::unexpected(IppError{IppError::Kind::NotFound, what});
  ipp_t* request = job_request(IPP_OP_CANCEL_JOB, queue, job_id);
  auto answer = send(request, what);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::vector<std::string> IppConnection::sender_host_names() const {
  // cupsd names a job's computer after the connection it came over; lp reaches the same
  // scheduler the same way as this connection does.
  const auto found = link_.local_address();
  if (!found) return {};
  const sockaddr_storage& local = *found;
  if (local.ss_family == AF_UNIX) return {"localhost"};
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return {};
  http_addr_t address{};
  std::memcpy(&address, &local, std::min(sizeof local, sizeof address));
  std::vector<std::string> names;
  if (httpAddrLocalhost(&address)) names.emplace_back("localhost");
  char text[256];
  if (httpAddrString(&address, text, sizeof text) != nullptr) names.emplace_back(text);
  if (::gethostname(text, sizeof text) == 0) {
    text[sizeof text - 1] = '\0';
    names.emplace_back(text);
  }
  return names;
}

std::expected<std::string, IppError> IppConnection::printer_ppd(std::string_view queue,
                                                                std::string_view up_to_line,
                                                                std::size_t limit) {
  const std::string what = fmt::format("the driver of \"{}\"", queue);
  if (!is_queue_name(queue)) return std::unexpected(IppError{IppError::Kind::NotFound, what});
  char resource[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_RESOURCE, resource, sizeof resource, "http", nullptr,
                   "localhost", 0, "/printers/%s.ppd", std::string(queue).c_str());
  // httpAssembleURIf gives a whole URI; the request names the resource part.
  std::string_view path(resource);
  path = path.substr(std::min(path.find('/', std::string_view("http://").size()), path.size()));

  AnswerBody ppd(limit, up_to_line);
  const auto status = link_.get(std::string(path), ppd);
  if (!status) {
    // Cut at the bound: what was read says nothing of the rest.
    if (status.error().kind == LinkError::Kind::TooLarge) {
      return std::unexpected(
          IppError{IppError::Kind::Unreadable,
                   fmt::format("{}: it is larger than {} KB", what, limit / 1024)});
    }
    return std::unexpected(failed(status.error(), what));
  }
  if (*status != 200) return std::unexpected(http_refusal(*status, what));
  return ppd.bytes();
}

std::expected<void, IppError> IppConnection::validate_job(std::string_view queue) {
  const std::string what = fmt::format("a label for \"{}\"", queue);
  if (!is_queue_name(queue)) return std::unexpected(IppError{IppError::Kind::NotFound, what});
  ipp_t* request = queue_request(IPP_OP_VALIDATE_JOB, queue);
  char resource[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_RESOURCE, resource, sizeof resource, "http", nullptr,
                   "localhost", 0, "/printers/%s", std::string(queue).c_str());
  // httpAssembleURIf gives a whole URI; the request names the resource part.
  std::string_view path(resource);
  path = path.substr(std::min(path.find('/', std::string_view("http://").size()), path.size()));
  auto answer = send(request, what, path);
  // Over the scheduler's own socket lp answers a password demand with its peer credentials (the
  // kernel's word on its account), which the scheduler takes unless told not to: there the queue
  // prints lp's labels although it asks this request, which carries nothing, who sent it.
  if (!answer && answer.error().kind == IppError::Kind::NeedsPassword &&
      link_.server().starts_with("/")) {
    return {};
  }
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace pellora::printer
