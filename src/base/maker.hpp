// The maker's web services: the version ping and the feedback form.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

inline constexpr std::string_view MAKER_ORIGIN = "https://velmor.app";
inline constexpr std::string_view VERSION_PING_PATH = "/velmor/version.json";
inline constexpr std::string_view FEEDBACK_PATH = "/api/app-feedback";

// `MAKER_ORIGIN`; a test build lets VELMOR_TEST_MAKER_ORIGIN point it at a loopback fake.
std::string maker_origin();

}  // namespace velmor
