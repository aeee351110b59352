/*
 * Splits ferrymail-admin words into positional words and options, and reads options and a secret
 * line back out.
 */
#include "app/admin_cli.h"

#include <charconv>

namespace fm::admin {

std::string Args::Option(const std::string& name, const std::string& fallback) const {
  auto found = options.find(name);
  return found == options.end() ? fallback : found->second;
}

std::optional<int> Args::Number(const std::string& name) const {
  auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  int value = 0;
  const std::string& text = found->second;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits an int: "12k" and "-3" both fail.
  if (error != std::errc() || end != text.data() + text.size() || value < 0)
    throw UsageError{"--" + name + " needs a whole number, not \"" + text + "\""};
  return value;
}

Args ParseArgs(const std::vector<std::string>& argv, const std::set<std::string>& value_options,
               const std::set<std::string>& flags) {
  Args args;
  bool options_ended = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "--" && !options_ended) {  // what follows is values, even if it starts with "--"
      options_ended = true;
      continue;
    }
    if (options_ended || !word.starts_with("--")) {
      args.words.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    std::string value;
    bool inline_value = false;
    // Only the first "=" splits, so "--subject=a=b" gives "a=b".
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      inline_value = true;
    }
    // A flag written with "=value" is accepted only when the name is also a value option;
    // otherwise it is reported as unknown.
    if (flags.contains(name) && !inline_value) {
      args.options[name] = "";
    } else if (value_options.contains(name)) {
      if (!inline_value) {
        if (i + 1 >= argv.size()) throw UsageError{"--" + name + " needs a value"};
        // The next word is taken as the value even when it starts with "--".
        value = argv[++i];
      }
      // Repeating an option keeps the last value.
      args.options[name] = value;
    } else {
      throw UsageError{"unknown option --" + name};
    }
  }
  return args;
}

std::string ReadSecretLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // Drops the carriage return of CRLF input.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace fm::admin
