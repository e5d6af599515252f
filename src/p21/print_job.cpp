/*
 * Prints a label in one pass: submit supplies the Bluetooth opener, submit_with encodes the file
 * and opens the link, and converse exchanges the bytes. The job is sent only after the reply to
 * the status query has been accepted, and a second reply decides the result. Each failure returns
 * at once with its own message.
 */
#include "p21/print_job.hpp"

namespace pellora::p21 {
namespace {

// Closes the link when the conversation leaves, whichever way it leaves.
class CloseOnExit {
 public:
  explicit CloseOnExit(ByteLink& link) : link_(link) {}
  // A copy would close the link at the end of its own life, possibly in mid-conversation.
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() { link_.close(); }

 private:
  ByteLink& link_;
};

}  // namespace

std::expected<std::string, std::string> converse(ByteLink& link, const JobStream& stream,
                                                 std::string_view address) {
  // Stands before the first send so that each return below closes the link.
  CloseOnExit closer(link);

  if (auto sent = link.send(STATUS_QUERY); !sent) return std::unexpected(sent.error());
  // Waiting reports no error of its own; a silent printer shows up as an empty or partial reply,
  // which validate_status has to judge.
  if (auto ready = validate_status(link.wait_for_response()); !ready) {
    return std::unexpected(ready.error());
  }

  // The job's own status reply must not be read together with what is left of the first one.
  link.clear();

  if (auto sent = link.send(stream); !sent) return std::unexpected(sent.error());
  if (auto done = validate_status(link.wait_for_response()); !done) {
    return std::unexpected(done.error());
  }
  return "NELKO P21 Bluetooth " + std::string(address);
}

std::expected<std::string, std::string> submit_with(const std::filesystem::path& label_path,
                                                    std::string_view address,
                                                    const protocol::AppSettings& settings,
                                                    const LinkOpener& open) {
  auto stream = encode_label_file(label_path, settings);
  if (!stream) return std::unexpected(stream.error());
  auto link = open(address);
  if (!link) return std::unexpected(link.error());
  // The link stays owned here while converse borrows it.
  return converse(**link, *stream, address);
}

std::expected<std::string, std::string> submit(const std::filesystem::path& label_path,
                                               std::string_view address,
                                               const protocol::AppSettings& settings) {
  return submit_with(label_path, address, settings, open_bluetooth_link);
}

}  // namespace pellora::p21
