/*
 * Turns the engine's log, one JSON object a line, into the running result of a run: totals, kept
 * error lines, files with problems and whether a time limit ended it. takeEngineLine drops lines
 * that cannot change the result and has LineReader decode the others. A statistics line then
 * updates the totals and the progress, while other lines go through takeProblem and may be kept as
 * errors. What must be remembered between lines is in engineResult, so a run's lines have to come
 * in order with the same one. The last functions sort messages into kinds and word them for
 * people.
 */
#include "agent/engine/engine_log.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/json.hpp"
#include "base/text.hpp"

namespace stv {

namespace {

// Fills an engineLine straight from the parser's events, without building a document: keys are
// matched without regard to case, unknown members are skipped, a member of the wrong type or a
// line that is not one object fails the whole line.
class LineReader {
 public:
  explicit LineReader(engineLine& out) : out_(out) {}
  bool ok() const { return done_; }
  // The engine names the whole source or destination (type "*s3.Fs", "*local.Fs") as the object
  // of its general lines, such as "not deleting files as there were IO errors".
  bool aboutAWholeFileSystem() const { return objectType_.ends_with(".Fs"); }

  // Remembers which member the next value belongs to. Inside a skipped part nothing is looked up,
  // so a nested "msg" there cannot overwrite the real one.
  bool key(std::string& k) {
    if (top() == In::Skip) return true;
    field_ = lookup(k);
    return true;
  }
  // Null is accepted for a known member of the open record. It empties stats and transferring,
  // leaves other members as they were, and adds an unnamed entry within the transferring list.
  bool null() {
    if (top() == In::Skip) return true;
    if (top() == In::List) return stats().Transferring.emplace_back(), true;
    if (field_ == F::Stats) out_.Stats.reset();
    if (field_ == F::Transferring) stats().Transferring.clear();
    return !stack_.empty();
  }
  bool boolean(bool v) {
    if (top() == In::Skip) return true;
    if (field_ == F::FatalError) return stats().FatalError = v, true;
    return unknownField();
  }
  // The parser sends only negative integers here; zero and above arrive in number_unsigned.
  bool number_integer(std::int64_t v) {
    if (top() == In::Skip) return true;
    if (auto* slot = intSlot()) return *slot = v, true;
    if (field_ == F::Speed) return stats().Speed = static_cast<double>(v), true;
    return unknownField();
  }
  bool number_unsigned(std::uint64_t v) {
    if (top() == In::Skip) return true;
    if (auto* slot = intSlot()) {
      // A count above INT64_MAX would turn negative in the cast, so it fails the line.
      if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
      return *slot = static_cast<std::int64_t>(v), true;
    }
    if (field_ == F::Speed) return stats().Speed = static_cast<double>(v), true;
    return unknownField();
  }
  // A fraction fits only the speed: "bytes": 1.5 fails the line, while 1.5 for an unknown member
  // is skipped.
  bool number_float(double v, const std::string&) {
    if (top() == In::Skip) return true;
    if (field_ == F::Speed) return stats().Speed = v, true;
    return unknownField();
  }
  bool string(std::string& v) {
    if (top() == In::Skip) return true;
    if (auto* slot = stringSlot()) return *slot = std::move(v), true;
    return unknownField();
  }
  bool binary(std::vector<std::uint8_t>&) { return false; }
  bool start_object(std::size_t) {
    if (stack_.empty()) return push(In::Line);
    switch (top()) {
      case In::Skip:
        return push(In::Skip);
      case In::List:
        // The entry is added before its members are read, because stringSlot writes the name into
        // the last one.
        stats().Transferring.emplace_back();
        return push(In::Item);
      default:
        if (field_ == F::Stats && top() == In::Line) {
          // A repeated stats object goes on filling the first one.
          if (!out_.Stats) out_.Stats.emplace();
          return push(In::Stats);
        }
        // An object where a known member expects text or a number fails the line; under an unknown
        // member it is skipped with all it contains.
        return skippable() && push(In::Skip);
    }
  }
  bool start_array(std::size_t) {
    if (stack_.empty() || top() == In::List) return false;
    if (top() == In::Skip) return push(In::Skip);
    if (field_ == F::Transferring && top() == In::Stats) {
      // A repeated list replaces the earlier one instead of adding to it.
      stats().Transferring.clear();
      return push(In::List);
    }
    return skippable() && push(In::Skip);
  }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class In { Line, Stats, List, Item, Skip };
  enum class F {
    None,
    Level,
    Msg,
    Object,
    ObjectType,
    Stats,
    Bytes,
    TotalBytes,
    Transfers,
    TotalTransfers,
    Errors,
    FatalError,
    Speed,
    Transferring,
    Name
  };

  // An empty stack reads as Skip, so a bare value such as 5 passes the handlers. It closes no
  // object, though, so ok() stays false and decodeLine refuses the line.
  In top() const { return stack_.empty() ? In::Skip : stack_.back(); }
  bool push(In in) {
    stack_.push_back(in);
    field_ = F::None;
    return true;
  }
  bool pop() {
    stack_.pop_back();
    // The member that led into the container is finished; were its name kept, a following value
    // could be taken for it.
    field_ = F::None;
    if (stack_.empty()) done_ = true;
    return true;
  }
  // A value for a member this record does not have is skipped; for one it has, it is the wrong type.
  bool unknownField() const { return skippable() && !stack_.empty() && top() != In::List; }
  // objectType only hints at what object means, so a value of another type is passed over.
  bool skippable() const { return field_ == F::None || field_ == F::ObjectType; }
  // Call this only for a member of the statistics or inside the transferring list: those states
  // are entered after Stats has been filled, and without it the dereference is undefined.
  engineStats& stats() { return *out_.Stats; }

  // The same key means different things by depth: "bytes" counts only directly inside stats, and
  // "name" only inside a transferring entry. Elsewhere they give None, and their values are
  // skipped.
  F lookup(std::string_view k) const {
    struct Name {
      std::string_view name;
      F f;
    };
    static constexpr Name line[] = {{"level", F::Level},
                                    {"msg", F::Msg},
                                    {"object", F::Object},
                                    {"objectType", F::ObjectType},
                                    {"stats", F::Stats}};
    static constexpr Name stats[] = {{"bytes", F::Bytes},         {"totalBytes", F::TotalBytes},
                                     {"transfers", F::Transfers}, {"totalTransfers", F::TotalTransfers},
                                     {"errors", F::Errors},       {"fatalError", F::FatalError},
                                     {"speed", F::Speed},         {"transferring", F::Transferring}};
    static constexpr Name item[] = {{"name", F::Name}};
    auto find = [&](const auto& names) {
      for (const auto& n : names) {
        if (json::equalFoldAscii(n.name, k)) return n.f;
      }
      return F::None;
    };
    switch (top()) {
      case In::Line:
        return find(line);
      case In::Stats:
        return find(stats);
      case In::Item:
        return find(item);
      default:
        return F::None;
    }
  }
  std::string* stringSlot() {
    switch (field_) {
      case F::Level:
        return &out_.Level;
      case F::Msg:
        return &out_.Msg;
      case F::Object:
        return &out_.Object;
      case F::ObjectType:
        return &objectType_;
      case F::Name:
        return &stats().Transferring.back().Name;
      default:
        return nullptr;
    }
  }
  std::int64_t* intSlot() {
    switch (field_) {
      case F::Bytes:
        return &stats().Bytes;
      case F::TotalBytes:
        return &stats().TotalBytes;
      case F::Transfers:
        return &stats().Transfers;
      case F::TotalTransfers:
        return &stats().TotalTransfers;
      case F::Errors:
        return &stats().Errors;
      default:
        return nullptr;
    }
  }

  engineLine& out_;
  // The open containers, outermost first; the last one decides how the next event is read.
  std::vector<In> stack_;
  // The member whose value comes next; None when the key is unknown or none has been read in this
  // container.
  F field_ = F::None;
  bool done_ = false;
  std::string objectType_;
};

// On false, line may be partly filled and must not be used. Clearing Object for a whole file
// system keeps takeProblem from counting it as a file.
bool decodeLine(std::string_view text, engineLine& line) {
  LineReader reader(line);
  if (!json::Value::sax_parse(text.begin(), text.end(), &reader) || !reader.ok()) return false;
  if (reader.aboutAWholeFileSystem()) line.Object.clear();
  return true;
}

// Matched with their case as written. takeEngineLine tests both by index, so a mark added here
// must be added there too.
constexpr std::string_view kTimeLimitMarks[] = {"max transfer duration reached", "Transfer session deadline"};

// word is lower case.
bool containsFolded(std::string_view s, std::string_view word) {
  // Adding to i, rather than subtracting the sizes, keeps the bound right when s is shorter than
  // word.
  for (size_t i = 0; i + word.size() <= s.size(); i++) {
    // Setting bit 0x20 turns an ASCII capital into its small letter ('S', 0x53, becomes 's',
    // 0x73), a cheap test that spares most full comparisons.
    if ((s[i] | 0x20) == word[0] && json::equalFoldAscii(s.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Once no more error lines are kept, only statistics lines, lines about one file and time-limit
// messages change the result. Without "\u" escapes a key or message can only spell them out
// literally, so a line with none of them needs no decoding.
bool cannotMatter(std::string_view text, const engineResult& r) {
  // The words may also stand in a message or path; that costs only a needless decoding.
  if (r.errLines.size() < kMaxErrLines || contains(text, "\\u") || containsFolded(text, "stats") ||
      containsFolded(text, "object"))
    return false;
  for (auto mark : kTimeLimitMarks) {
    if (contains(text, mark)) return false;
  }
  return true;
}

// Files told apart by their name's hash; past this many in one attempt every further line counts.
constexpr std::size_t kMaxProblemsSeen = 100000;

// The engine skips what is neither a file nor a folder with a notice, not an error.
constexpr std::string_view kNotRegularMark = "Can't transfer non file/directory";

// Each attempt names the files that failed again; only the last attempt's stand. An attempt that
// succeeded leaves none.
void takeProblem(const engineLine& line, engineResult& r) {
  if (line.Object.empty()) {
    if (line.Msg.starts_with("Attempt ")) {
      if (contains(line.Msg, " succeeded")) {
        r.problems.clear();
        r.problemSeen.clear();
        r.problemCount = 0;
      } else {
        // Only marked here, cleared when the next problem comes: after the last failed attempt its
        // list must stand. If attempt 1 names a and b, and attempt 2 names b alone, the count goes
        // from 2 to 1.
        r.attemptEnded = true;
      }
    }
    return;
  }
  const bool error = line.Level == "error" || line.Level == "critical";
  if (!error && !contains(line.Msg, kNotRegularMark)) return;
  if (r.attemptEnded) {
    r.attemptEnded = false;
    r.problems.clear();
    r.problemSeen.clear();
    r.problemCount = 0;
  }
  if (r.problemSeen.size() < kMaxProblemsSeen) {
    // A file named again in the same attempt is not counted twice, and the kind from its first
    // message stays.
    if (!r.problemSeen.insert(std::hash<std::string>{}(line.Object)).second) return;
  }
  // The count goes on after the list is full, so it can exceed the number of problems listed.
  r.problemCount++;
  if (r.problems.size() < kMaxProblems) r.problems.push_back({line.Object, problemOf(line.Msg)});
}

}  // namespace

void takeEngineLine(std::string_view text, engineResult& r, const ProgressFn& progress) {
  if (cannotMatter(text, r)) return;
  engineLine line;
  if (!decodeLine(text, line)) {
    auto msg = trimSpace(text);
    // Text that is not a JSON log line is kept as an error, since it may be all that tells why the
    // run failed. The original text is used, as line may be half filled.
    if (!msg.empty() && r.errLines.size() < kMaxErrLines) {
      r.errLines.push_back({"error", std::string(msg.substr(0, kKeptMessageBytes)), "", {}});
    }
    return;
  }
  if (line.Stats) {
    const engineStats& s = *line.Stats;
    // The engine reports totals so far, so they replace the earlier ones; adding them would count
    // the same bytes again.
    r.bytes = s.Bytes;
    r.files = s.Transfers;
    r.errors = s.Errors;
    r.fatal = s.FatalError;
    if (progress) {
      progress({s.Bytes, s.TotalBytes, s.Transfers, s.TotalTransfers,
                s.Transferring.empty() ? std::string() : s.Transferring.front().Name, s.Speed});
    }
    return;
  }
  // This and the time-limit test must precede the block below, which shortens the message and
  // moves line away.
  takeProblem(line, r);
  bool timeLimit = contains(line.Msg, kTimeLimitMarks[0]) || contains(line.Msg, kTimeLimitMarks[1]);
  if ((line.Level == "error" || line.Level == "critical") && r.errLines.size() < kMaxErrLines) {
    if (line.Msg.size() > kKeptMessageBytes) line.Msg.resize(kKeptMessageBytes);
    r.errLines.push_back(std::move(line));
  }
  if (timeLimit) r.timedOut = true;
}

// The message is lowered before the search, so a marker added here must be in lower case to match
// at all.
bool isOpenFileError(std::string_view msg) {
  static constexpr std::array<std::string_view, 5> markers{"being used by another process",
                                                           "locked a portion of the file", "sharing violation",
                                                           "resource busy", "text file busy"};
  const std::string small = lower(msg);
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return contains(small, m); });
}

problemKind problemOf(std::string_view msg) {
  struct mark {
    std::string_view text;  // lower case
    problemKind kind;
  };
  // First match wins: a message may quote a path, so the more telling texts come first.
  static constexpr mark marks[] = {
      {"can't transfer non file/directory", problemKind::NotRegular},
      {"not a regular file", problemKind::NotRegular},
      {"source file is being updated", problemKind::Changed},
      {"corrupted on transfer", problemKind::Changed},
      {"file name too long", problemKind::NameTooLong},
      {"keytoolong", problemKind::NameTooLong},
      {"permission denied", problemKind::PermissionDenied},
      {"operation not permitted", problemKind::PermissionDenied},
      {"access denied", problemKind::PermissionDenied},
      {"no space left on device", problemKind::NoSpace},
      {"disk quota exceeded", problemKind::NoSpace},
      {"read-only file system", problemKind::ReadOnly},
      {"input/output error", problemKind::DiskError},
      {"no such file or directory", problemKind::Vanished},
      {"file does not exist", problemKind::Vanished},
      {"object not found", problemKind::Vanished},
  };
  // Asked before the table, so a message that also holds one of its texts, such as "permission
  // denied", still counts as an open file.
  if (isOpenFileError(msg)) return problemKind::OpenElsewhere;
  const std::string small = lower(msg);
  // "open /a: Permission denied" is lowered, passes the texts about file type, change and name
  // length, and stops at "permission denied".
  for (const auto& m : marks) {
    if (contains(small, m.text)) return m.kind;
  }
  return problemKind::Unknown;
}

// The views point to string literals and stay valid for the whole run of the program. Unknown
// leaves the switch for the general sentence at the end, as would a kind without a case.
std::string_view problemSentence(problemKind kind, bool restoring) {
  switch (kind) {
    case problemKind::PermissionDenied:
      return restoring ? "Permission denied: Stavenor may not write it there."
                       : "Permission denied: Stavenor may not read it.";
    case problemKind::Changed:
      return restoring ? "It changed while it was being copied." : "It changed while it was being read.";
    case problemKind::Vanished:
      return restoring ? "It could not be found while it was being restored."
                       : "It disappeared before it could be read.";
    case problemKind::NameTooLong:
      return "Its name is too long.";
    case problemKind::NotRegular:
      return "It is not a regular file (a pipe, socket or device), so it is not copied.";
    case problemKind::OpenElsewhere:
      return restoring ? "It is open in another program."
                       : "It is open in another program; it is backed up once it is closed.";
    case problemKind::NoSpace:
      return "The disk is full.";
    case problemKind::ReadOnly:
      return "The disk can only be read.";
    case problemKind::DiskError:
      return restoring ? "The disk could not write it." : "The disk could not read it.";
    case problemKind::Unknown:
      break;
  }
  return restoring ? "It could not be restored." : "It could not be read.";
}

}  // namespace stv
