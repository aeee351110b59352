#pragma once
// Command-line parsing for ferrymail-admin: positional words and "--name value" /
// "--flag" options, checked against what each command accepts.

#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fm::admin {

struct Args {
  std::vector<std::string> words;                // positional, after the command's two words
  std::map<std::string, std::string> options;    // "--name value" (value "" for flags)

  bool Has(const std::string& name) const { return options.contains(name); }
  std::string Option(const std::string& name, const std::string& fallback = "") const;
  // The option as a whole non-negative number; nullopt when absent; throws UsageError
  // when present but not a number.
  std::optional<int> Number(const std::string& name) const;
};

// A mistake in how the tool was called: printed with the command's usage, exit status 2.
struct UsageError {
  std::string message;
};

// Parses `argv` (the words after the command). `value_options` take a value, `flags` do
// not; anything else starting with "--" is a UsageError. After a lone "--" every word is
// positional, so a value may itself start with "--" (a signature's "-- " line).
Args ParseArgs(const std::vector<std::string>& argv, const std::set<std::string>& value_options,
               const std::set<std::string>& flags);

// The first line of `in` without its line break (for --password-stdin), so a password
// never has to appear on a command line or in the shell's history.
std::string ReadSecretLine(std::istream& in);

}  // namespace fm::admin
