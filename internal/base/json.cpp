#include "base/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace stv::json {

void Writer::newline() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  // The number of open containers is the indent level: two of them at indent 2 give 4 spaces.
  // close pops its entry before calling this, so the closing bracket lines up with the line that
  // opened the container.
  out_.append(hasMember_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  // The key has already written the separator for the pair, so its value follows the colon
  // directly.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasMember_.empty()) return;
  if (hasMember_.back()) out_.push_back(',');
  hasMember_.back() = true;
  newline();
}

void Writer::open(char c) {
  beforeValue();
  out_.push_back(c);
  hasMember_.push_back(false);
}

void Writer::close(char c) {
  bool any = hasMember_.back();
  hasMember_.pop_back();
  // An empty container stays on one line as {} or [].
  if (any) newline();
  out_.push_back(c);
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::number(std::int64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::number(double v) {
  beforeValue();
  // JSON has no spelling for NaN or infinity; 0 keeps the text parseable.
  if (!std::isfinite(v)) v = 0;
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

void Writer::raw(std::string_view text) {
  beforeValue();
  out_.append(text);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
static size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below relies on this bound.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Indexed by sequence length; a code point that fits in fewer bytes is overlong and refused. C0
  // AF decodes to 0x2F, below the 0x80 that two bytes require, so the result is 0. UTF-16
  // surrogates are refused too.
  static const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      size_t j = i + 1;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        j++;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        i++;
        continue;
      case '\\':
        out.append("\\\\");
        i++;
        continue;
      case '\n':
        out.append("\\n");
        i++;
        continue;
      case '\r':
        out.append("\\r");
        i++;
        continue;
      case '\t':
        out.append("\\t");
        i++;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
      i++;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

void take(const Value& in, std::string& v, Decoder& d) {
  if (in.is_null()) return;
  if (!in.is_string()) return d.typeError("a string");
  v = in.get_ref<const std::string&>();
}

void take(const Value& in, bool& v, Decoder& d) {
  if (in.is_null()) return;
  if (!in.is_boolean()) return d.typeError("true or false");
  v = in.get<bool>();
}

void take(const Value& in, std::int64_t& v, Decoder& d) {
  if (in.is_null()) return;
  if (in.is_number_unsigned()) {
    auto u = in.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return d.typeError("a 64-bit integer");
    v = static_cast<std::int64_t>(u);
    return;
  }
  if (!in.is_number_integer()) return d.typeError("an integer");
  v = in.get<std::int64_t>();
}

void take(const Value& in, double& v, Decoder& d) {
  if (in.is_null()) return;
  if (!in.is_number()) return d.typeError("a number");
  v = in.get<double>();
}

// The replace handler makes dump substitute invalid UTF-8 instead of throwing. The text is compact
// even when the Writer indents.
void put(Writer& w, const Value& v) { w.raw(v.dump(-1, ' ', false, Value::error_handler_t::replace)); }

namespace {

// Copying, printing and comparing a document recurse once per level, so a deep document could
// exhaust a thread's stack (512 KiB on macOS) long before any size bound is reached.
bool nestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  // Brackets inside strings do not nest, so strings are tracked, and the byte after a backslash is
  // skipped so that an escaped quote does not end one.
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

}  // namespace

std::optional<Value> parse(std::string_view text, std::string* why) {
  if (nestedDeeperThan(text, kMaxDepth)) {
    if (why) *why = "nested too deeply";
    return std::nullopt;
  }
  try {
    auto doc = Value::parse(text.begin(), text.end(), nullptr, true, false);
    return doc;
  } catch (const Value::parse_error& e) {
    // Without the parser's quote of what it last read, which may be a secret.
    if (why) {
      std::string what = e.what();
      *why = what.substr(0, what.find("; last read:"));
    }
    return std::nullopt;
  } catch (const std::exception&) {
    if (why) *why = "not readable";
    return std::nullopt;
  }
}

}  // namespace stv::json
