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

// The wait on the scheduler ends at the request's deadline: libcups calls back each time
// its poll interval passes without an answer, and stops when told to.
struct Deadline {
  Clock::time_point at;
};

// libcups's last error as text; it has none to give after some failures.
std::string last_error_text() {
  const char* text = cupsLastErrorString();
  return text != nullptr ? text : "no answer";
}

int keep_waiting(http_t*, void* data) {
  return Clock::now() < static_cast<Deadline*>(data)->at ? 1 : 0;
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

void IppConnection::Close::operator()(http_t* http) const { httpClose(http); }

IppConnection::IppConnection(http_t* http, std::chrono::milliseconds deadline)
    : http_(http), deadline_(deadline) {}

std::expected<IppConnection, IppError> IppConnection::open(std::chrono::milliseconds deadline) {
  // cupsServer() reads CUPS_SERVER and the client configuration, as lp does; a name starting
  // with "/" is the scheduler's local socket. libcups keeps the first answer for the thread's
  // life; the long-lived window asks afresh each time, as each lp it starts does.
  cupsSetServer(nullptr);
  const char* server = cupsServer();
  int cancel = 0;
  http_t* http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              static_cast<int>(deadline.count()), &cancel);
  if (http == nullptr) {
    return std::unexpected(
        IppError{IppError::Kind::NotAnswering,
                 fmt::format("no connection to {} ({})", server, cupsLastErrorString())});
  }
  return IppConnection(http, deadline);
}

// cupsDoRequest reads an answer a few bytes per system call: several thousand calls, some ten
// milliseconds, for the media list of a label driver, and the print asks for it before every
// label. Here a plain answer is read whole and decoded from memory; anything else (the
// scheduler asking for authentication) goes the library's own way.
std::expected<IppResponse, IppError> IppConnection::send(ipp_t* request, std::string_view what) {
  Deadline deadline{Clock::now() + deadline_};
  // The poll interval is short so that the deadline is met closely; each interval without an
  // answer asks keep_waiting whether to go on.
  httpSetTimeout(http_.get(), 0.1, keep_waiting, &deadline);
  std::optional<IppResponse> response;
  ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
  std::string message;
  http_status_t sent = cupsSendRequest(http_.get(), request, "/", ippLength(request));
  while (sent == HTTP_STATUS_CONTINUE) sent = httpUpdate(http_.get());
  if (sent == HTTP_STATUS_OK) {
    std::vector<std::uint8_t> body;
    char buffer[32768];
    for (ssize_t n; (n = httpRead2(http_.get(), buffer, sizeof buffer)) > 0;) {
      body.insert(body.end(), buffer, buffer + n);
    }
    ippDelete(request);
    auto parsed = parse_ipp_message(body);
    if (parsed) {
      status = ippGetStatusCode(parsed->view().raw());
      const char* text = ippGetString(
          ippFindAttribute(parsed->view().raw(), "status-message", IPP_TAG_TEXT), 0, nullptr);
      message = text != nullptr ? text : ippErrorString(status);
      response = std::move(*parsed);
    } else {
      message = "the print system's answer was cut short";
    }
  } else if (sent == HTTP_STATUS_ERROR) {
    ippDelete(request);
    message = last_error_text();
  } else {
    httpFlush(http_.get());
    ipp_t* answer = cupsDoRequest(http_.get(), request, "/");
    status = cupsLastError();
    message = last_error_text();
    if (answer != nullptr) response.emplace(answer);
  }
  httpSetTimeout(http_.get(), 0.0, nullptr, nullptr);
  if (!response && Clock::now() >= deadline.at) {
    return std::unexpected(IppError{
        IppError::Kind::NotAnswering,
        fmt::format("no answer within {} s", std::chrono::duration<double>(deadline_).count())});
  }
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    return std::unexpected(IppError{IppError::Kind::NotFound, std::string(what)});
  }
  if (!response) return std::unexpected(IppError{IppError::Kind::NotAnswering, message});
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return std::unexpected(IppError{IppError::Kind::Refused, fmt::format("{}: {}", what, message)});
  }
  return std::move(*response);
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
  const int fd = httpGetFd(http_.get());
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
  if (local.ss_family == AF_UNIX) return {"localhost"};
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return {};
  http_addr_t address{};
  std::memcpy(&address, &local, std::min<std::size_t>(size, sizeof address));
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

  Deadline deadline{Clock::now() + deadline_};
  httpSetTimeout(http_.get(), 0.1, keep_waiting, &deadline);
  const auto done = [&](std::expected<std::string, IppError> result) {
    httpSetTimeout(http_.get(), 0.0, nullptr, nullptr);
    return result;
  };
  const auto silent = [&] {
    return IppError{
        IppError::Kind::NotAnswering,
        fmt::format("no answer within {} s", std::chrono::duration<double>(deadline_).count())};
  };
  httpClearFields(http_.get());
  httpSetField(http_.get(), HTTP_FIELD_HOST, "localhost");
  if (httpGet(http_.get(), std::string(path).c_str()) != 0 &&
      (httpReconnect2(http_.get(), static_cast<int>(deadline_.count()), nullptr) != 0 ||
       httpGet(http_.get(), std::string(path).c_str()) != 0)) {
    return done(std::unexpected(IppError{IppError::Kind::NotAnswering, last_error_text()}));
  }
  http_status_t status = HTTP_STATUS_CONTINUE;
  while ((status = httpUpdate(http_.get())) == HTTP_STATUS_CONTINUE) {
    if (Clock::now() >= deadline.at) break;
  }
  if (status == HTTP_STATUS_CONTINUE || status == HTTP_STATUS_ERROR) {
    return done(std::unexpected(Clock::now() >= deadline.at
                                    ? silent()
                                    : IppError{IppError::Kind::NotAnswering, last_error_text()}));
  }
  if (status != HTTP_STATUS_OK) {
    httpFlush(http_.get());
    return done(std::unexpected(
        status == HTTP_STATUS_NOT_FOUND
            ? IppError{IppError::Kind::NotFound, what}
            : IppError{IppError::Kind::Refused,
                       fmt::format("{}: HTTP {}", what, static_cast<int>(status))}));
  }
  std::string text;
  char buffer[16384];
  const std::string key = "\n" + std::string(up_to_line);
  for (;;) {
    const ssize_t n = httpRead2(http_.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    const std::size_t searched = text.size() < key.size() ? 0 : text.size() - key.size();
    text.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(
                            static_cast<std::size_t>(n), limit - std::min(limit, text.size()))));
    if (Clock::now() >= deadline.at) {
      httpShutdown(http_.get());
      return done(std::unexpected(silent()));
    }
    if (up_to_line.empty()) continue;
    // Enough read: the rest of a PPD of a few hundred kilobytes is left unread, on a
    // connection opened afresh for whatever comes next.
    const auto found = text.find(key, searched);
    const auto end = found == std::string::npos ? found : text.find('\n', found + 1);
    if (end != std::string::npos) {
      text.resize(end + 1);
      httpReconnect2(http_.get(), static_cast<int>(deadline_.count()), nullptr);
      break;
    }
  }
  if (httpGetState(http_.get()) != HTTP_STATE_WAITING && Clock::now() >= deadline.at) {
    return done(std::unexpected(silent()));
  }
  return done(std::move(text));
}

}  // namespace pellora::printer
