// The form of the JSON summary that rvbench prints for a boot on the bench
// and for one on QEMU (--qemu): the fields both have take one form each,
// written out here, so a script reads either the same way. The README's
// "The JSON summary" documents it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

namespace rvbench::testing {

inline void ExpectSharedSummaryForm(const nlohmann::json& summary) {
  using nlohmann::json;
  const auto matches = [](const json& value, const char* pattern) {
    return value.is_string() && std::regex_match(value.get<std::string>(), std::regex(pattern));
  };
  constexpr const char* kAddress = "0x[0-9A-F]{8,}";  // at least eight digits
  EXPECT_TRUE(summary.at("board").is_string());
  EXPECT_TRUE(matches(summary.at("cpu"), "amd-15h|amd-17h|amd-19h|amd-10h|intel")) << summary.at("cpu");
  EXPECT_TRUE(summary.at("boot-mode").is_null() || matches(summary.at("boot-mode"), "0x[0-9A-F]{2,8}"))
      << summary.at("boot-mode");
  for (const char* step : {"entry-point", "init-video", "print-string", "end-of-pei"}) {
    const json& value = summary.at(step);
    if (value.is_null()) continue;
    EXPECT_TRUE(value.at("status").is_string()) << step << ": " << value;
    EXPECT_TRUE(matches(value.at("code"), "0x[0-9A-F]{8}")) << step << ": " << value;
  }
  EXPECT_TRUE(summary.at("ppi-installed").is_boolean());
  EXPECT_TRUE(summary.at("display-works").is_boolean());
  EXPECT_TRUE(summary.at("message-on-screen").is_boolean() || summary.at("message-on-screen").is_null());
  EXPECT_TRUE(summary.at("display-controller").is_null() ||
              matches(summary.at("display-controller"), "[0-9A-F]{2}:[0-1][0-9A-F]\\.[0-7]"))
      << summary.at("display-controller");
  const json& screen = summary.at("screen");
  if (!screen.is_null()) {
    ASSERT_TRUE(screen.is_array());
    EXPECT_EQ(screen.size(), 25u);
    for (const json& row : screen) EXPECT_TRUE(row.is_string());
  }
  ASSERT_TRUE(summary.at("hobs").is_array());
  for (const json& hob : summary.at("hobs")) {
    EXPECT_TRUE(matches(hob.at("address"), kAddress)) << hob;
    EXPECT_TRUE(matches(hob.at("type"),
                        "handoff|memory-allocation|resource-descriptor|guid-extension|firmware-volume|end-of-list|other"))
        << hob;
    EXPECT_TRUE(hob.at("length").is_number_unsigned()) << hob;
    if (hob.at("type") == "memory-allocation") {
      EXPECT_TRUE(matches(hob.at("memory-base"), kAddress)) << hob;
      EXPECT_TRUE(matches(hob.at("memory-length"), kAddress)) << hob;
      EXPECT_TRUE(hob.at("memory-type").is_number_unsigned()) << hob;
    }
  }
  ASSERT_TRUE(summary.at("vga-bios-console").is_array());
  for (const json& line : summary.at("vga-bios-console")) {
    EXPECT_TRUE(matches(line, "[^\r\n]*")) << line;
  }
  // The verdict agrees with display-works, and so with the exit code.
  const json& verdict = summary.at("verdict");
  if (summary.at("display-works") == true) {
    EXPECT_EQ(verdict, "message on screen");
  } else {
    EXPECT_TRUE(matches(verdict, "no message: .+")) << verdict;
  }
}

}  // namespace rvbench::testing
