// The worst logos and codes a print can meet, each rendered in a fresh process as a native
// host renders it: the CPU time, the wall time and the peak resident memory of that process,
// helper processes included. A normal logo is measured in the same run as the reference, so
// the figures read as "above a normal label" on a busy machine.
//
//   label_worst_bench [--scans N] [--digits N] [--only NAME]
//
// --scans and --digits shrink the two inputs whose cost grows with their length (the empty
// progressive scans and the code's digits), to measure a build that has no bound on them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "label/label.hpp"
#include "label/test_images.hpp"
#include "platform/temp_dir.hpp"
#include "protocol/json_io.hpp"

// Handed to posix_spawn, so that the child renders in the parent's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pellora::label;
using pellora::label::testing::Bytes;

// One label to render. The helpers fill code and logo by position, so these two must stay first
// and in this order; without a logo the label is the code alone.
struct Case {
  std::string code = "F24";
  std::optional<std::string> logo;
  float paper_width_in = 2.0f;
  float paper_height_in = 1.0f;
  std::uint32_t dpi = 203;
};

// Each case by name; its input is built only when it is measured.
struct Entry {
  // Printed in the table, and searched for the text given to --only.
  std::string name;
  std::function<Case()> make;
};

Case with_logo(std::string url) { return Case{"F24", std::move(url)}; }

// The larger label has 1200 x 600 dots against 406 x 203, nearly nine times as many.
Case on_4x2_at_300(Case c) {
  c.paper_width_in = 4.0f;
  c.paper_height_in = 2.0f;
  c.dpi = 300;
  return c;
}

std::string svg_url(const std::string& svg) {
  return testing::data_url("image/svg+xml", Bytes(svg.begin(), svg.end()));
}

// The body is pasted in unescaped, so it must be well-formed SVG by itself.
std::string svg(int width, int height, const std::string& body) {
  return svg_url("<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(width) +
                 "' height='" + std::to_string(height) + "'>" + body + "</svg>");
}

// The reference must stay the first entry, because main runs index 0 whatever --only says. The
// lambdas capture scans and digits by value, since they are called after this function has
// returned.
std::vector<Entry> all_cases(std::uint32_t scans, std::size_t digits) {
  using testing::data_url;
  using testing::jpeg_from_rows;
  using testing::logo_like;
  using testing::photo_like;
  using testing::png_from_rows;
  const std::string n_scans = std::to_string(scans) + " empty scans";
  const std::string n_digits = "code F + " + std::to_string(digits) + " digits";
  return {
      {"reference: 300x200 png",
       [] {
         return with_logo(data_url("image/png", png_from_rows(300, 200, logo_like(300, 200))));
       }},
      {"svg feConvolveMatrix order 21",
       [] {
         std::string ones;
         // An order of 21 needs 21 x 21 = 441 weights; the first goes in without a leading space.
         for (int i = 0; i < 441; ++i) ones += i ? " 1" : "1";
         return with_logo(svg(10, 10,
                              "<filter id='f'><feConvolveMatrix order='21' kernelMatrix='" + ones +
                                  "'/></filter><rect width='10' height='10' filter='url(#f)'/>"));
       }},
      {"svg 10 x 0 with a filter",
       [] {
         return with_logo(svg(10, 0,
                              "<filter id='f'><feGaussianBlur stdDeviation='1'/></filter>"
                              "<rect width='10' height='10' filter='url(#f)'/>"));
       }},
      {"jpeg 8192^2 progressive, " + n_scans,
       [scans] {
         return with_logo(
             data_url("image/jpeg", testing::progressive_jpeg_with_empty_scans(8192, 8192, scans)));
       }},
      {"jpeg 2048^2 progressive, " + n_scans,
       [scans] {
         // A sixteenth of the pixels of the case above with the same number of scans, which helps
         // to tell the cost of a scan from the cost of the picture's size.
         return with_logo(
             data_url("image/jpeg", testing::progressive_jpeg_with_empty_scans(2048, 2048, scans)));
       }},
      {"png 300x200, 61 zTXt of 7.9 MB before IDAT",
       [] {
         // 470 KB of file: each chunk is 7.7 KB of deflate that inflates to 7.9 MB of text.
         const Bytes text = testing::compressed_chunk_data("Comment", std::string(7'900'000, 'A'));
         // The one compressed chunk is repeated 61 times; inflating all of them would yield about
         // 482 MB of text.
         const std::vector<std::pair<std::string, Bytes>> chunks(61, {"zTXt", text});
         return with_logo(
             data_url("image/png",
                      testing::with_chunks(png_from_rows(300, 200, logo_like(300, 200)), chunks)));
       }},
      {"png 8192^2",
       [] {
         return with_logo(data_url("image/png", png_from_rows(8192, 8192, logo_like(8192, 8192))));
       }},
      {"png 8192^2 interlaced",
       [] {
         // The same picture as the case before, so the difference between the two rows is the
         // price of interlacing.
         return with_logo(
             data_url("image/png", png_from_rows(8192, 8192, logo_like(8192, 8192), true)));
       }},
      {"png 8192^2, 4x2 in 300 dpi",
       [] {
         return on_4x2_at_300(
             with_logo(data_url("image/png", png_from_rows(8192, 8192, logo_like(8192, 8192)))));
       }},
      {"jpeg 8192^2 baseline",
       [] {
         return with_logo(
             data_url("image/jpeg", jpeg_from_rows(8192, 8192, logo_like(8192, 8192), 50)));
       }},
      {"jpeg 12 MP photo baseline",
       [] {
         return with_logo(
             data_url("image/jpeg", jpeg_from_rows(4032, 3024, photo_like(4032, 3024), 60)));
       }},
      {"jpeg 12 MP photo progressive",
       [] {
         return with_logo(
             data_url("image/jpeg", jpeg_from_rows(4032, 3024, photo_like(4032, 3024), 60, true)));
       }},
      {"jpeg 12 MP photo, 4x2 in 300 dpi",
       [] {
         return on_4x2_at_300(with_logo(
             data_url("image/jpeg", jpeg_from_rows(4032, 3024, photo_like(4032, 3024), 60))));
       }},
      {"svg 8192^2",
       [] {
         return with_logo(svg(8192, 8192,
                              "<rect width='8192' height='8192' fill='#eee'/>"
                              "<circle cx='4096' cy='4096' r='2730' fill='#222'/>"));
       }},
      {"svg 8192^2 blurred",
       [] {
         // The SVG default filter region adds 10 % on each side, so a circle 6000 across is
         // blurred over about 7200 x 7200 pixels, from a file of a few hundred bytes.
         return with_logo(svg(8192, 8192,
                              "<filter id='f'><feGaussianBlur stdDeviation='40'/></filter>"
                              "<circle cx='4096' cy='4096' r='3000' filter='url(#f)'/>"));
       }},
      {"svg 1872x3312 blurred, with text, 4x2 in 300 dpi",
       [] {
         return on_4x2_at_300(with_logo(svg(1872, 3312,
                                            "<filter id='f'><feGaussianBlur stdDeviation='10'/>"
                                            "</filter><circle cx='900' cy='1600' r='800' "
                                            "filter='url(#f)'/><text x='100' y='300' "
                                            "font-size='200'>Shop</text>")));
       }},
      {"svg turbulence, 10^6 octaves",
       [] {
         // Each octave is one more round of noise for a pixel, so 10^6 pixels with 10^6 octaves
         // would take 10^12 rounds if nothing limited them.
         return with_logo(svg(1000, 1000,
                              "<filter id='f'><feTurbulence baseFrequency='0.05' "
                              "numOctaves='1000000'/></filter>"
                              "<rect width='1000' height='1000' filter='url(#f)'/>"));
       }},
      {n_digits,
       [digits] {
         // No logo here, so the cost that grows is that of fitting and drawing the long code.
         return Case{"F" + std::string(digits, '7'), std::nullopt};
       }},
      {n_digits + ", 4x2 in 300 dpi",
       [digits] {
         return on_4x2_at_300(Case{"F" + std::string(digits, '7'), std::nullopt});
       }},
  };
}

void write_file(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child is started.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A missing or empty file gives an empty string, not an error.
  s << in.rdbuf();
  return s.str();
}

// The peak resident memory of this process in KiB, from the kernel's high-water mark.
long own_peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // In "VmHWM:   51200 kB" the label takes six characters; stol skips the blanks and stops
    // before the unit, giving 51200.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The child: one label from the files the parent wrote; its outcome as one line, then its
// peak memory. (The parent cannot take the peak from wait4: a spawned child starts on the
// parent's memory, whose high-water mark the kernel carries over at exec.)
int render_one(const fs::path& dir) {
  auto settings = pellora::protocol::read_settings(read_file_text(dir / "settings.json"));
  if (!settings) {
    // No peak line follows here, so the parent's peak stays 0.
    std::cout << "settings: " << settings.error() << '\n';
    return 1;
  }
  auto path = render_label(read_file_text(dir / "code.txt"), *settings, dir / "labels");
  struct rusage helpers {};
  ::getrusage(RUSAGE_CHILDREN, &helpers);
  // Both figures are in KiB. ru_maxrss is the largest single helper that was waited for, so the
  // result is the biggest process, not the sum of all. The outcome must fit on one line, because
  // measure reads the second line as a number.
  std::cout << (path ? std::string("ok") : path.error().display()) << '\n'
            << std::max(own_peak_kib(), helpers.ru_maxrss) << '\n';
  return path ? 0 : 1;
}

// The figures stay 0 when the child could not start, and the peak also when the child ended before
// writing it.
struct Measured {
  std::string outcome;
  double cpu_s = 0;
  double wall_s = 0;
  double peak_mb = 0;
};

// Runs this same program again with --render and the case's folder, waits for it, and joins the
// two lines it wrote with the times the kernel kept for it.
Measured measure(const fs::path& dir) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out = (dir / "outcome.txt").string();
  std::vector<std::string> args = {self, "--render", dir.string()};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to a file rather than a pipe, so the parent can block in
  // wait4 without having to drain anything.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Taken just before the spawn, so the wall time includes starting the process, as a print
  // through a fresh host does.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Measured m;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    m.outcome = "could not start";
    return m;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  // The child's CPU time includes the helpers it waited for.
  ::wait4(pid, &status, 0, &usage);
  m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // User and system time together: 1 s + 700000 us and 0 s + 400000 us make 2.1 s.
  m.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::istringstream lines(read_file_text(out));
  std::string peak;
  std::getline(lines, m.outcome);
  if (std::getline(lines, peak)) m.peak_mb = std::stod(peak) / 1024.0;
  // Must come after the lines are read: a killed child may have left an empty or partial outcome,
  // which the signal replaces.
  if (WIFSIGNALED(status)) m.outcome = "killed by signal " + std::to_string(WTERMSIG(status));
  // 58 is the width of the outcome column; 55 characters and three dots fill it exactly.
  if (m.outcome.size() > 58) m.outcome = m.outcome.substr(0, 55) + "...";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // The child's entry, checked before the options because --render is not one of them and would
  // end in the usage message.
  if (argc == 3 && std::string(argv[1]) == "--render") return render_one(argv[2]);

  std::uint32_t scans = 48000;
  std::size_t digits = 349319;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--scans")
      scans = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    else if (flag == "--digits")
      digits = std::stoul(argv[i + 1]);
    else if (flag == "--only")
      only = argv[i + 1];
    else {
      std::cerr << "usage: label_worst_bench [--scans N] [--digits N] [--only NAME]\n";
      return 2;
    }
  }

  pellora::platform::TempDir work("pellora-worst");
  // The column widths must match those of the row format in the loop.
  std::printf("%-44s %-58s %7s %7s %8s\n", "case", "outcome", "cpu s", "wall s", "peak MB");
  int index = 0;
  for (const Entry& entry : all_cases(scans, digits)) {
    // The reference at index 0 is rendered even when --only does not match it. A skipped case
    // still counts, so a folder's number is the case's place in the list.
    if (!only.empty() && entry.name.find(only) == std::string::npos && index != 0) {
      ++index;
      continue;
    }
    // Built here and dropped at the end of the round, so the parent holds one case's large input
    // at a time.
    const Case c = entry.make();
    const fs::path dir = work.path() / std::to_string(index++);
    fs::create_directories(dir);
    pellora::protocol::AppSettings settings;
    settings.paperWidthIn = c.paper_width_in;
    settings.paperHeightIn = c.paper_height_in;
    settings.dpi = c.dpi;
    settings.logoData = c.logo;
    write_file(dir / "settings.json", pellora::protocol::to_json(settings));
    // The code travels in a file as well: with the default 349319 digits it is longer than Linux
    // allows for a single program argument.
    write_file(dir / "code.txt", c.code);
    const Measured m = measure(dir);
    // The length of the data URL, whose base64 is about a third longer than the image file itself.
    const double logo_kb = c.logo ? static_cast<double>(c.logo->size()) / 1024.0 : 0.0;
    std::printf("%-44s %-58s %7.2f %7.2f %8.1f   (%.0f KB data URL)\n", entry.name.c_str(),
                m.outcome.c_str(), m.cpu_s, m.wall_s, m.peak_mb, logo_kb);
    // Shows each row as soon as it is done, even when the output goes to a file or a pipe and the
    // next case takes long.
    std::fflush(stdout);
    fs::remove_all(dir);
  }
  return 0;
}
