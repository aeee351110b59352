/*
 * Fills a service greeting template with the domain, the server version and, only when the
 * template asks for it, the current mail date.
 */
#include "core/welcome_text.h"

#include "core/text_util.h"
#include "platform/time_format.h"

namespace fm {

std::string FillWelcome(std::string text, std::string_view domain) {
  ReplaceAll(text, "{$domain}", domain);
  ReplaceAll(text, "{$version}", kServerVersion);
  if (text.find("{$time}") != std::string::npos) ReplaceAll(text, "{$time}", platform::MailDateNow());
  return text;
}

}  // namespace fm
