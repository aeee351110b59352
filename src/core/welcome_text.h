#pragma once
// The greeting templates of the services ("smtpd/welcome", "pop3d/welcome", ...).

#include <string>
#include <string_view>

namespace fm {

inline constexpr std::string_view kServerVersion = "2024.11.0.3.9";

// `text` with "{$domain}" replaced by `domain`, "{$version}" by kServerVersion and
// "{$time}" by the current time as a mail date.
std::string FillWelcome(std::string text, std::string_view domain);

}  // namespace fm
