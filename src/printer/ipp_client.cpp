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

// The encoded request as it travels.
std::optional<std::string> encoded(ipp_t* request) {
  std::string bytes;
  const auto write = [](void* context, ipp_uchar_t* buffer, size_t length) -> ssize_t {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), length);
    return static_cast<ssize_t>(length);
  };
  ippSetState(request, IPP_STATE_IDLE);
  if (ippWriteIO(&bytes, write, 1, nullptr, request) != IPP_STATE_DATA) return std::nullopt;
  return bytes;
}

// The Host header libcups sends: the server's name, "localhost" for its local socket.
std::string host_header(const std::string& server) {
  return server.starts_with("/") ? std::string("localhost") : server;
}

std::string request_head(std::string_view method, std::string_view path, std::string_view host,
                         std::optional<std::size_t> ipp_length) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Pellora IPP/2.0\r\n",
                                 method, path, host);
  if (ipp_length) {
    head += fmt::format("Content-Type: application/ipp\r\nContent-Length: {}\r\n", *ipp_length);
  }
  head += "\r\n";
  return head;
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

IppConnection::IppConnection(std::string server, int port, HttpLink link,
                             std::chrono::milliseconds deadline, HttpLink::Clock::time_point ends)
    : server_(std::move(server)),
      port_(port),
      link_(std::move(link)),
      deadline_(deadline),
      ends_(ends) {}

std::expected<IppConnection, IppError> IppConnection::open(std::chrono::milliseconds deadline) {
  const auto ends = Clock::now() + deadline;
  cupsSetPasswordCB2(no_password, nullptr);
  // cupsServer() reads CUPS_SERVER and the client configuration, as lp does; a name starting
  // with "/" is the scheduler's local socket. libcups keeps the first answer for the thread's
  // life; the long-lived window asks afresh each time, as each lp it starts does.
  cupsSetServer(nullptr);
  std::string server = cupsServer();
  const int port = ippPort();
  const http_encryption_t encryption = cupsEncryption();
  if (encryption == HTTP_ENCRYPTION_REQUIRED || encryption == HTTP_ENCRYPTION_ALWAYS) {
    // lp speaks TLS; this reader does not, and will not send in the clear what the
    // configuration wants encrypted.
    return std::unexpected(IppError{
        IppError::Kind::NotAnswering,
        fmt::format("{} wants an encrypted connection, which the status reader does not make",
                    server)});
  }
  auto link = HttpLink::connect(server, port, ends);
  if (!link) {
    return std::unexpected(
        IppError{IppError::Kind::NotAnswering,
                 link.error() == "late"
                     ? fmt::format("no connection to {} within {}", server, seconds(deadline))
                     : fmt::format("no connection to {} ({})", server, link.error())});
  }
  return IppConnection(std::move(server), port, std::move(*link), deadline, ends);
}

IppError IppConnection::late() const {
  return IppError{IppError::Kind::NotAnswering,
                  fmt::format("no answer within {}", seconds(deadline_))};
}

std::expected<void, IppError> IppConnection::exchange(const std::string& request,
                                                      HttpAnswerReader& reader,
                                                      std::string_view what) {
  for (int attempt = 0;; ++attempt) {
    const bool fresh = !link_;
    if (fresh) {
      auto link = HttpLink::connect(server_, port_, ends_);
      if (!link) {
        if (link.error() == "late") return std::unexpected(late());
        return std::unexpected(
            IppError{IppError::Kind::NotAnswering,
                     fmt::format("no connection to {} ({})", server_, link.error())});
      }
      link_.emplace(std::move(*link));
    }
    std::string why;
    const auto outcome = link_->exchange(request, reader, ends_, why);
    if (outcome == HttpLink::Outcome::Answered && reader.reusable()) return {};
    link_.reset();
    if (outcome == HttpLink::Outcome::Late) return std::unexpected(late());
    if (outcome == HttpLink::Outcome::Answered &&
        reader.failure() == HttpAnswerReader::Failure::None) {
      return {};
    }
    // A kept connection the server closed while idle: once more on a new one.
    if (!fresh && attempt == 0 && reader.status() == 0) {
      reader.restart();
      continue;
    }
    if (outcome == HttpLink::Outcome::Lost) {
      return std::unexpected(
          IppError{IppError::Kind::NotAnswering, fmt::format("{} broke off ({})", server_, why)});
    }
    if (reader.failure() == HttpAnswerReader::Failure::CutShort) {
      return std::unexpected(IppError{IppError::Kind::NotAnswering,
                                      fmt::format("{}: {}", what, reader.failure_text())});
    }
    return std::unexpected(
        IppError{IppError::Kind::Unreadable, fmt::format("{}: {}", what, reader.failure_text())});
  }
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
  const auto body = encoded(request);
  ippDelete(request);
  if (!body) {
    return std::unexpected(IppError{IppError::Kind::Refused,
                                    fmt::format("{}: the request could not be encoded", what)});
  }
  std::vector<std::uint8_t> answer;
  // The body of anything but an answer (a refusal, a redirect) is not read at all.
  HttpAnswerReader reader(kAnswerBytes, [&](std::string_view bytes) {
    if (reader.status() != 200) return false;
    answer.insert(answer.end(), bytes.begin(), bytes.end());
    return true;
  });
  if (auto done = exchange(
          request_head("POST", resource, host_header(server_), body->size()) + *body, reader, what);
      !done) {
    return std::unexpected(done.error());
  }
  if (reader.status() != 200) return std::unexpected(http_refusal(reader.status(), what));
  auto parsed = parse_ipp_message(answer);
  if (!parsed) {
    return std::unexpected(
        IppError{IppError::Kind::Unreadable, fmt::format("{}: {}", what, parsed.error())});
  }
  const ipp_status_t status = ippGetStatusCode(parsed->view().raw());
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    return std::unexpected(IppError{IppError::Kind::NotFound, std::string(what)});
  }
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    const char* text = ippGetString(
        ippFindAttribute(parsed->view().raw(), "status-message", IPP_TAG_TEXT), 0, nullptr);
    const bool not_allowed = status == IPP_STATUS_ERROR_FORBIDDEN ||
                             status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
                             status == IPP_STATUS_ERROR_NOT_AUTHORIZED;
    return std::unexpected(
        IppError{not_allowed ? IppError::Kind::NotAllowed : IppError::Kind::Refused,
                 fmt::format("{}: {}", what, text != nullptr ? text : ippErrorString(status))});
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
  const int fd = link_ ? link_->fd() : -1;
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

  std::string text;
  bool found = false;
  const std::string key = "\n" + std::string(up_to_line);
  HttpAnswerReader reader(limit, [&](std::string_view bytes) {
    if (reader.status() != 200) return false;
    const std::size_t searched = text.size() < key.size() ? 0 : text.size() - key.size();
    text.append(bytes);
    if (up_to_line.empty()) return true;
    // Enough read: the rest of a PPD of a few hundred kilobytes is left unread, and the
    // connection made afresh for whatever comes next.
    const auto at = text.find(key, searched);
    const auto end = at == std::string::npos ? at : text.find('\n', at + 1);
    if (end == std::string::npos) return true;
    text.resize(end + 1);
    found = true;
    return false;
  });
  auto done = exchange(request_head("GET", path, host_header(server_), std::nullopt), reader, what);
  if (!done) {
    // Cut at the bound: what was read says nothing of the rest.
    if (done.error().kind == IppError::Kind::Unreadable && !found) {
      return std::unexpected(
          IppError{IppError::Kind::Unreadable,
                   fmt::format("{}: it is larger than {} KB", what, limit / 1024)});
    }
    return std::unexpected(done.error());
  }
  if (reader.status() != 200) return std::unexpected(http_refusal(reader.status(), what));
  return text;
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
  if (!answer && answer.error().kind == IppError::Kind::NeedsPassword && server_.starts_with("/")) {
    return {};
  }
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace pellora::printer
