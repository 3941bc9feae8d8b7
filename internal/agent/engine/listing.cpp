// The backup listing: one engine "lsjson" of a storage folder, read as it arrives into sorted rows.
#include "agent/engine/listing.hpp"

#include <algorithm>
#include <charconv>
#include <istream>
#include <limits>
#include <string>

#include "agent/engine/engine.hpp"
#include "agent/engine/engine_runner.hpp"
#include "base/subprocess.hpp"

namespace stv {

const json::Fields<backupEntry>& backupEntry::jsonFields() {
  static const json::Fields<backupEntry> f{
      json::field("key", &backupEntry::Key),
      json::field("name", &backupEntry::Name),
      json::field("dir", &backupEntry::Dir),
      json::field("size", &backupEntry::Size),
      json::field("modified", &backupEntry::Modified),
      json::field("maybe_empty", &backupEntry::MaybeEmpty, json::Omit::WhenEmpty),
  };
  return f;
}

namespace {

constexpr const char* kUnreadable = "The backup could not be read.";
constexpr const char* kUnreachable = "The backup could not be read. Check the internet connection and try again.";

// Reads exactly width digits at s[at]; false when they are not all digits.
bool digits(std::string_view s, std::size_t at, std::size_t width, int& out) {
  if (at + width > s.size()) return false;
  for (std::size_t i = at; i < at + width; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data() + at, s.data() + at + width, out);
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folders first, then by lower-cased name in byte order, then in the order the engine gave them.
struct listedRow {
  bool dir = false;
  std::string name;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::uint64_t seq = 0;
};

// Below, equal to or above 0 as a sorts before, with or after b, both lower-cased, in byte order.
int compareLowered(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); i++) {
    auto x = static_cast<unsigned char>(lowerAscii(a[i])), y = static_cast<unsigned char>(lowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool listsBefore(const listedRow& a, const listedRow& b) {
  if (a.dir != b.dir) return a.dir;
  int c = compareLowered(a.name, b.name);
  return c != 0 ? c < 0 : a.seq < b.seq;
}

// Reads the engine's JSON listing (a list of records, or null) as it arrives, keeping of each record
// only Name, Size, ModTime and IsDir (names matched ignoring case, like json::decode) and of all
// records only the first kMaxBackupRows in listing order, so that any length takes bounded memory.
class listingReader {
 public:
  using Value = json::Value;

  // False when the text is not such a listing.
  bool read(std::istream& in) {
    try {
      return Value::sax_parse(in, this);
    } catch (const std::exception&) {
      return false;
    }
  }

  std::vector<backupEntry> rows(const std::string& prefix) {
    std::sort_heap(kept_.begin(), kept_.end(), listsBefore);
    std::vector<backupEntry> out;
    out.reserve(kept_.size());
    for (auto& r : kept_) {
      backupEntry e;
      e.Dir = r.dir;
      e.Key = prefix + r.name + (r.dir ? "/" : "");
      e.Name = std::move(r.name);
      e.Size = r.size;
      e.Modified = r.modified;
      out.push_back(std::move(e));
    }
    kept_.clear();
    return out;
  }

  // ---- the parser's events
  bool null() { return scalar(Kind::Null); }
  bool boolean(bool v) {
    if (!scalar(Kind::Bool)) return false;
    if (depth_ == 2 && member_ == Member::IsDir) cur_.dir = v;
    return true;
  }
  bool number_integer(Value::number_integer_t v) {
    if (!scalar(Kind::Integer)) return false;
    if (depth_ == 2 && member_ == Member::Size) cur_.size = v;
    return true;
  }
  bool number_unsigned(Value::number_unsigned_t v) {
    if (v > static_cast<Value::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(Kind::Other);
    }
    return number_integer(static_cast<std::int64_t>(v));
  }
  bool number_float(Value::number_float_t, const std::string&) { return scalar(Kind::Other); }
  bool string(std::string& v) {
    if (!scalar(Kind::String)) return false;
    if (depth_ == 2 && member_ == Member::Name) cur_.name.assign(v);
    if (depth_ == 2 && member_ == Member::ModTime) modTime_.assign(v);
    return true;
  }
  bool binary(Value::binary_t&) { return scalar(Kind::Other); }
  bool start_object(std::size_t) {
    if (depth_ == 0 || (depth_ == 2 && member_ != Member::None)) return false;
    if (depth_ == 1) startRecord();
    member_ = Member::None;
    depth_++;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ == 2) member_ = memberOf(k);
    return true;
  }
  bool end_object() {
    if (--depth_ == 1) endRecord();
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1 || (depth_ == 2 && member_ != Member::None)) return false;
    member_ = Member::None;
    depth_++;
    return true;
  }
  bool end_array() {
    depth_--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { Null, Bool, Integer, String, Other };
  enum class Member { None, Name, Size, ModTime, IsDir };

  static Member memberOf(std::string_view k) {
    if (json::equalFoldAscii(k, "Name")) return Member::Name;
    if (json::equalFoldAscii(k, "Size")) return Member::Size;
    if (json::equalFoldAscii(k, "ModTime")) return Member::ModTime;
    if (json::equalFoldAscii(k, "IsDir")) return Member::IsDir;
    return Member::None;
  }

  // Whether a value of this kind may stand here; null leaves a member as it was.
  bool scalar(Kind kind) {
    if (depth_ == 0) return kind == Kind::Null;
    if (depth_ == 1) {
      if (kind != Kind::Null) return false;
      startRecord();  // a null record reads as an empty one
      endRecord();
      return true;
    }
    if (depth_ > 2 || kind == Kind::Null) return true;
    switch (member_) {
      case Member::None:
        return true;
      case Member::Name:
      case Member::ModTime:
        return kind == Kind::String;
      case Member::Size:
        return kind == Kind::Integer;
      case Member::IsDir:
        return kind == Kind::Bool;
    }
    return true;
  }

  void startRecord() {
    cur_.dir = false;
    cur_.name.clear();
    cur_.size = 0;
    cur_.modified = 0;
    cur_.seq = seq_++;
    modTime_.clear();
  }

  void endRecord() {
    if (kept_.size() == kMaxBackupRows) {
      if (!listsBefore(cur_, kept_.front())) return;
      std::pop_heap(kept_.begin(), kept_.end(), listsBefore);
      kept_.pop_back();
    }
    if (cur_.dir) {
      cur_.size = 0;
    } else {
      cur_.modified = rfc3339Seconds(modTime_).value_or(0);
    }
    kept_.push_back(std::move(cur_));
    std::push_heap(kept_.begin(), kept_.end(), listsBefore);
  }

  int depth_ = 0;  // containers open
  Member member_ = Member::None;
  listedRow cur_;
  std::string modTime_;
  std::uint64_t seq_ = 0;
  std::vector<listedRow> kept_;  // a heap whose front lists last
};

// Whether text occurs in a stream that arrives in pieces, holding only a few bytes of it.
class phraseSpotter {
 public:
  explicit phraseSpotter(std::string_view text) : text_(text) {}
  void feed(std::string_view piece) {
    if (found_) return;
    tail_.append(piece);
    found_ = tail_.find(text_) != std::string::npos;
    if (tail_.size() >= text_.size()) tail_.erase(0, tail_.size() - text_.size() + 1);
  }
  bool found() const { return found_; }

 private:
  std::string_view text_;
  std::string tail_;
  bool found_ = false;
};

// The engine's last line on its error output, the cause of a failed listing: only a bounded tail is
// kept, since the output may be megabytes long.
class lastWords {
 public:
  void feed(std::string_view piece) {
    tail_.append(piece);
    if (tail_.size() > 2 * kKeep) tail_.erase(0, tail_.size() - kKeep);
  }
  std::string line() const {
    std::string_view t = tail_;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
    if (auto nl = t.rfind('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
    if (t.size() > kKeep) t.remove_prefix(t.size() - kKeep);
    while (!t.empty() && (static_cast<unsigned char>(t.front()) & 0xC0) == 0x80) t.remove_prefix(1);
    return std::string(t);
  }

 private:
  static constexpr std::size_t kKeep = 512;
  std::string tail_;
};

// How an engine run that did not succeed ended, in words for a cause.
std::string howItEnded(const ExitStatus& st, const Context& ctx, const Context& limit) {
  if (ctx.done()) return "the listing was cancelled";
  if (limit.done()) return "the engine was stopped at the listing's time limit";
  if (st.exited) return "the engine exited with status " + std::to_string(st.code);
  return "the engine ended by signal " + std::to_string(st.signal);
}

// The location of a listing as of a moment. Ending in "/", it is a folder to the engine, which
// otherwise first looks for a file of that name, and as of a moment finds one only by reading every
// version of every key below it: the whole subtree for one level.
std::string folderAsOf(const std::string& remote) {
  return !remote.empty() && remote.back() == '/' ? remote : remote + "/";
}

// Whether a folder held anything at a moment is not in a listing of one level: storage names each
// folder below which any version or delete marker lies, and finding out reads every version below
// it. Such folders are shown and marked; their own listing as of the moment lists only what they
// held, and a restore of one that held nothing says so.
void markFoldersAsOf(std::vector<backupEntry>& rows) {
  for (auto& r : rows) r.MaybeEmpty = r.Dir;
}

}  // namespace

std::optional<std::vector<backupEntry>> readListing(std::istream& in, const std::string& prefix) {
  listingReader reader;
  if (!reader.read(in)) return std::nullopt;
  return reader.rows(prefix);
}

std::optional<std::int64_t> rfc3339Seconds(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') end++;
    if (end == at + 1) return std::nullopt;
    at = end;
  }
  std::int64_t offset = 0;
  if (at + 1 == s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    at++;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
}

std::pair<std::vector<backupEntry>, Error> EngineRunner::list(const Context& ctx, const Storage& s,
                                                              const std::string& prefix, std::int64_t at) {
  using answer = std::pair<std::vector<backupEntry>, Error>;
  auto failed = [](const char* sentence, Error why) {
    return answer{{}, Error::fail(sentence).because(std::move(why))};
  };
  auto [program, engineErr] = path(ctx);
  if (engineErr) return answer{{}, engineErr};

  SpawnOptions o;
  const std::string remote = remotePath(s, prefix);
  const bool asOf = at > 0 && s.Versioned;
  o.argv = {program, "--config", confPath(), "lsjson", asOf ? folderAsOf(remote) : remote, "--no-mimetype"};
  if (asOf) {
    o.argv.push_back("--s3-version-at");
    o.argv.push_back(utcStamp(at));
  }
  o.env = engineEnv(s, net_);
  o.searchPath = true;
  o.pipeStdout = true;
  o.pipeStderr = true;
  std::optional<std::vector<backupEntry>> rows;
  phraseSpotter notFound("directory not found");
  lastWords words;
  // Reading only: an engine still there at the time limit may be killed at once.
  const Context limit = ctx.withTimeout(timing_.listingTimeout);
  auto [status, runErr] = runStreaming(
      limit, o, std::chrono::milliseconds(0), [&](std::istream& out) { rows = readListing(out, prefix); },
      [&](std::string_view err) {
        notFound.feed(err);
        words.feed(err);
      });
  if (runErr) return failed(kUnreachable, runErr);
  if (!status.success()) {
    // A prefix that does not exist yet, for instance before the first backup.
    if (status.exited && notFound.found()) return answer{};
    // Cleaned as the page's texts are: the engine names the storage's endpoint and bucket.
    return failed(kUnreachable, Error::fail(howItEnded(status, ctx, limit)).because(clean(words.line())));
  }
  if (!rows) return failed(kUnreadable, Error::fail("the engine's answer is not a listing"));
  if (asOf) markFoldersAsOf(*rows);
  return answer{std::move(*rows), Error{}};
}

}  // namespace stv
