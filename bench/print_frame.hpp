#pragma once
// The browser's print request as the benchmarks send it: each show prints its F24 once, so a
// fresh show id is a fresh job and a repeated one a duplicate.

#include <nlohmann/json.hpp>
#include <string>

#include "host_process.hpp"

namespace pellora::bench {

inline std::string print_frame(const std::string& show) {
  return test::frame(nlohmann::json{{"type", "print_random_label"},
                                    {"version", 1},
                                    {"job",
                                     {{"jobId", show + ":F24"},
                                      {"showId", show},
                                      {"listingId", "L"},
                                      {"groupPrefix", "F"},
                                      {"sequence", "24"},
                                      {"code", "F24"},
                                      {"detectedAt", "2025-03-01T18:04:05.000Z"}}}}
                         .dump());
}

}  // namespace pellora::bench
