#include "mime/charsets.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/text_util.h"

namespace fm {
namespace {

constexpr std::array<CharsetEntry, kCharsetCount> kCharsets = {{
    {"DIN_66003", 20106},     {"NS_4551-1", 20108},       {"SEN_850200_B", 20107},
    {"_autodetect", 50932},   {"_autodetect_kr", 50949},  {"big5", 950},
    {"csISO2022JP", 50221},   {"euc-kr", 51949},          {"euc_cn", 936},
    {"gb2312", 936},          {"gbk", 936},               {"hz-gb-2312", 52936},
    {"ibm852", 852},          {"ibm866", 866},            {"irv", 20105},
    {"iso-2022-jp", 50222},   {"iso-2022-jp", 50220},     {"iso-2022-kr", 50225},
    {"iso-8859-1", 28591},    {"iso-8859-2", 28592},      {"iso-8859-3", 28593},
    {"iso-8859-4", 28594},    {"iso-8859-5", 28595},      {"iso-8859-6", 28596},
    {"iso-8859-7", 28597},    {"iso-8859-8", 28598},      {"iso-8859-9", 28599},
    {"iso-8859-15", 28605},   {"koi8-r", 20866},          {"ks_c_5601", 949},
    {"ks_c_5601-1987", 949},  {"shift-jis", 932},         {"unicode", 1200},
    {"unicodeFEFF", 1201},    {"utf-7", 65000},           {"utf-8", 65001},
    {"windows-1250", 1250},   {"windows-1251", 1251},     {"windows-1252", 1252},
    {"windows-1253", 1253},   {"windows-1254", 1254},     {"windows-1255", 1255},
    {"windows-1256", 1256},   {"windows-1257", 1257},     {"windows-1258", 1258},
    {"windows-874", 874},     {"GB18030", 54936},         {"x-euc", 51932},
}};

// A charset name from a message is only handed to the platform when it looks like one.
constexpr std::size_t kMaxPlatformNameLength = 40;

// Conversions never grow past this many output bytes per input byte (plus a constant):
// the worst real case is a stateful charset switching for every character.
constexpr std::size_t kMaxGrowth = 8;
constexpr std::size_t kGrowthSlack = 64;

constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Platform (glibc iconv) names for a code page, best first. The autodetect pages try
// the encodings mail actually uses in turn; a page without any yields an empty list.
std::vector<const char*> PlatformNames(int code_page) {
  switch (code_page) {
    case 20105: return {"ISO_646.IRV:1991"};
    case 20106: return {"DIN_66003"};
    case 20107: return {"SEN_850200_B"};
    case 20108: return {"NS_4551-1"};
    case 50932: return {"ISO-2022-JP", "EUC-JP", "CP932"};
    case 50949: return {"ISO-2022-KR", "CP949"};
    case 950: return {"BIG5"};
    case 50220:
    case 50221:
    case 50222: return {"ISO-2022-JP"};
    case 50225: return {"ISO-2022-KR"};
    case 949: return {"CP949"};
    case 51949: return {"EUC-KR"};
    case 936: return {"GBK"};
    case 54936: return {"GB18030"};
    case 52936: return {"HZ-GB-2312", "HZ"};
    case 852: return {"CP852"};
    case 866: return {"CP866"};
    case 28591: return {"ISO-8859-1"};
    case 28592: return {"ISO-8859-2"};
    case 28593: return {"ISO-8859-3"};
    case 28594: return {"ISO-8859-4"};
    case 28595: return {"ISO-8859-5"};
    case 28596: return {"ISO-8859-6"};
    case 28597: return {"ISO-8859-7"};
    case 28598: return {"ISO-8859-8"};
    case 28599: return {"ISO-8859-9"};
    case 28605: return {"ISO-8859-15"};
    case 20866: return {"KOI8-R"};
    case 932: return {"CP932"};
    case 1200: return {"UTF-16LE"};
    case 1201: return {"UTF-16BE"};
    case 65000: return {"UTF-7"};
    case 65001: return {"UTF-8"};
    case 1250: return {"CP1250"};
    case 1251: return {"CP1251"};
    case 1252: return {"CP1252"};
    case 1253: return {"CP1253"};
    case 1254: return {"CP1254"};
    case 1255: return {"CP1255"};
    case 1256: return {"CP1256"};
    case 1257: return {"CP1257"};
    case 1258: return {"CP1258"};
    case 874: return {"CP874"};
    case 51932: return {"EUC-JP"};
    default: return {};
  }
}

// Letters, digits and "-_.:" only: nothing that would ask the platform for options such
// as "//TRANSLIT" or look like a path.
bool IsPlausibleCharsetName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPlatformNameLength) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Bytes to skip over a bad spot in UTF-8: the lead byte and the continuation bytes that
// follow it, at most a whole sequence.
std::size_t Utf8SkipLength(const char* text, std::size_t left) {
  std::size_t length = 1;
  while (length < left && length < 4 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
  return length;
}

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`, appending to `out`, and returns the output charset to its
  // initial state at the end. With `strict`, any invalid input fails the run; otherwise
  // each bad byte is skipped and a replacement written: `replacement` as it is, or, with
  // `replacement_is_input`, converted through this same descriptor so that a stateful
  // output charset stays in step. Also fails when the output would pass `limit` bytes.
  bool Run(std::string_view in, std::string& out, bool strict, std::string_view replacement,
           bool replacement_is_input, std::size_t limit) {
    // Replacing from UTF-8 input, one bad character gives one "?", not one per byte.
    const bool input_is_utf8 = replacement_is_input;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in_ptr = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    while (in_left > 0) {
      const std::size_t before = in_left;
      const bool converted = Feed(&in_ptr, &in_left, out);
      const int error = errno;
      if (out.size() > limit) return false;
      if (converted) continue;
      if (error == E2BIG) {
        if (in_left < before) continue;  // the buffer filled up: go on with a fresh one
        return false;                    // no progress at all: never spin
      }
      // EILSEQ, or EINVAL for a sequence cut off at the end.
      if (strict) return false;
      const std::size_t skip = input_is_utf8 ? Utf8SkipLength(in_ptr, in_left) : 1;
      in_ptr += skip;
      in_left -= skip;
      if (replacement_is_input) {
        char* rep_ptr = const_cast<char*>(replacement.data());
        std::size_t rep_left = replacement.size();
        Feed(&rep_ptr, &rep_left, out);
      } else {
        out.append(replacement);
      }
    }
    Feed(nullptr, nullptr, out);
    return out.size() <= limit;
  }

 private:
  // One iconv call through a local buffer; true when it converted everything it was given.
  bool Feed(char** in_ptr, std::size_t* in_left, std::string& out) {
    char buffer[4096];
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t result = iconv(cd_, in_ptr, in_left, &out_ptr, &out_left);
    const int error = errno;
    out.append(buffer, sizeof buffer - out_left);
    errno = error;
    return result != static_cast<std::size_t>(-1);
  }

  iconv_t cd_;
};

std::size_t OutputLimit(std::size_t input) { return input * kMaxGrowth + kGrowthSlack; }

// Platform names to try for a charset: those of its code page when the table knows it,
// else the name itself when it looks like a charset name.
std::vector<std::string> NamesFor(std::string_view charset) {
  const int code_page = CodePageOf(charset);
  std::vector<std::string> names;
  if (code_page != 0) {
    for (const char* name : PlatformNames(code_page)) names.emplace_back(name);
  } else if (IsPlausibleCharsetName(charset)) {
    names.emplace_back(charset);
  }
  return names;
}

// Code pages whose platform charset turns every byte into one character on its own, with
// no state and no combining (unlike CP1255 and CP1258 in glibc).
constexpr std::array<int, 21> kSingleByteCodePages = {852,   866,   874,   20866, 28591, 28592, 28593,
                                                      28594, 28595, 28596, 28597, 28598, 28599, 28605,
                                                      1250,  1251,  1252,  1253,  1254,  1256,  1257};

// The UTF-8 of each byte of a single-byte charset, taken once from the platform's own
// converter, bytes it refuses standing as U+FFFD: a table lookup per byte instead of a
// converter pass over megabytes of body text, with the same result.
struct ByteTable {
  std::array<std::array<char, 4>, 256> utf8{};
  std::array<std::uint8_t, 256> length{};
  bool keeps_ascii = true;  // every byte below 0x80 stands for itself
};

std::optional<ByteTable> MakeByteTable(const char* platform_name) {
  Converter converter("UTF-8", platform_name);
  if (!converter.ok()) return std::nullopt;
  ByteTable table;
  for (int byte = 0; byte < 256; ++byte) {
    const char in = static_cast<char>(byte);
    std::string out;
    if (!converter.Run(std::string_view(&in, 1), out, true, {}, false, kMaxGrowth)) out = kUtf8Replacement;
    if (out.size() > 4) return std::nullopt;
    std::copy(out.begin(), out.end(), table.utf8[byte].begin());
    table.length[byte] = static_cast<std::uint8_t>(out.size());
    if (byte < 0x80 && out != std::string_view(&in, 1)) table.keeps_ascii = false;
  }
  return table;
}

// The table of a single-byte code page, made on first use; null for other code pages and
// when the platform lacks the charset.
const ByteTable* ByteTableFor(int code_page) {
  if (std::find(kSingleByteCodePages.begin(), kSingleByteCodePages.end(), code_page) ==
      kSingleByteCodePages.end())
    return nullptr;
  static std::mutex lock;
  static std::map<int, std::optional<ByteTable>> tables;
  std::lock_guard guard(lock);
  auto found = tables.find(code_page);
  if (found == tables.end())
    found = tables.emplace(code_page, MakeByteTable(PlatformNames(code_page).front())).first;
  return found->second ? &*found->second : nullptr;
}

// Whether the eight bytes at `at` are all below 0x80.
bool AsciiWord(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

void ConvertByTable(const ByteTable& table, std::string_view bytes, std::string& out) {
  // Runs of ASCII, most of any Western text, go eight bytes at a time where the charset
  // keeps ASCII as it is.
  auto ascii_run = [&table, bytes](std::size_t at) {
    return table.keeps_ascii && at + 8 <= bytes.size() && AsciiWord(bytes.data() + at);
  };
  std::size_t size = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    if (ascii_run(at)) {
      size += 8;
      at += 8;
    } else {
      size += table.length[static_cast<unsigned char>(bytes[at++])];
    }
  }
  // Every entry is copied whole (four bytes) and the write point moved by its length.
  out.resize(size + 4);
  char* put = out.data();
  for (std::size_t at = 0; at < bytes.size();) {
    if (ascii_run(at)) {
      std::memcpy(put, bytes.data() + at, 8);
      put += 8;
      at += 8;
    } else {
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      std::memcpy(put, table.utf8[byte].data(), 4);
      put += table.length[byte];
    }
  }
  out.resize(size);
}

}  // namespace

const CharsetEntry* CharsetTable() { return kCharsets.data(); }

int CodePageOf(std::string_view charset) {
  for (const CharsetEntry& entry : kCharsets)
    if (EqualsIgnoreCase(entry.name, charset)) return entry.code_page;
  return 0;
}

bool ConvertToUtf8(std::string_view bytes, std::string_view charset, std::string& out) {
  out.clear();
  if (bytes.size() <= kMaxConvertInput) {
    if (const ByteTable* table = ByteTableFor(CodePageOf(charset))) {
      ConvertByTable(*table, bytes, out);
      return true;
    }
    const std::size_t limit = OutputLimit(bytes.size());
    // Strictly through each candidate first, so an autodetect list settles on the one
    // that fits; failing that, through the first the platform has, with replacements.
    std::string fallback;
    for (const std::string& name : NamesFor(charset)) {
      Converter converter("UTF-8", name.c_str());
      if (!converter.ok()) continue;
      if (fallback.empty()) fallback = name;
      out.clear();
      if (converter.Run(bytes, out, true, {}, false, limit)) return true;
    }
    if (!fallback.empty()) {
      Converter converter("UTF-8", fallback.c_str());
      out.clear();
      if (converter.ok() && converter.Run(bytes, out, false, kUtf8Replacement, false, limit)) return true;
    }
  }
  out.assign(bytes);
  return false;
}

bool ConvertFromUtf8(std::string_view utf8, std::string_view charset, std::string& out) {
  out.clear();
  if (utf8.size() > kMaxConvertInput) return false;
  for (const std::string& name : NamesFor(charset)) {
    Converter converter(name.c_str(), "UTF-8");
    if (!converter.ok()) continue;
    if (converter.Run(utf8, out, false, "?", true, OutputLimit(utf8.size()))) return true;
    break;
  }
  out.clear();
  return false;
}

}  // namespace fm
