/*
 * Turns the transfer engine's output, one line at a time, into a running engineResult. A line that
 * decodes as a JSON object is either a stats line, which refreshes the counters and feeds the
 * progress callback, or a message, which may be kept as an error or mark the run as timed out.
 * Text that does not decode is kept as an error too. The jsonFields tables tie the JSON keys to
 * members for that decoding. isOpenFileError stands apart and sorts a message by its wording.
 */
#include "agent/engine_log.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace stv {

using json::field;

const json::Fields<engineTransfer>& engineTransfer::jsonFields() {
  static const json::Fields<engineTransfer> f{field("name", &engineTransfer::Name)};
  return f;
}

const json::Fields<engineStats>& engineStats::jsonFields() {
  static const json::Fields<engineStats> f{
      field("bytes", &engineStats::Bytes),
      field("totalBytes", &engineStats::TotalBytes),
      field("transfers", &engineStats::Transfers),
      field("errors", &engineStats::Errors),
      field("fatalError", &engineStats::FatalError),
      field("speed", &engineStats::Speed),
      field("transferring", &engineStats::Transferring),
  };
  return f;
}

const json::Fields<engineLine>& engineLine::jsonFields() {
  static const json::Fields<engineLine> f{
      field("level", &engineLine::Level),
      field("msg", &engineLine::Msg),
      field("object", &engineLine::Object),
      field("stats", &engineLine::Stats),
  };
  return f;
}

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// True only when text parses, is an object and its fields decode; a bare number or array counts as
// plain text for the caller.
bool decodeLine(std::string_view text, engineLine& line) {
  auto doc = json::parse(text);
  return doc && doc->is_object() && !json::decodeValue(*doc, line);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

void takeEngineLine(std::string_view text, engineResult& r, const ProgressFn& progress) {
  engineLine line;
  if (!decodeLine(text, line)) {
    // Plain output is kept under the level "error", without an object or stats; blank lines are
    // dropped, and so is what comes once kMaxErrLines are held.
    auto msg = trimSpace(text);
    if (!msg.empty() && r.errLines.size() < kMaxErrLines) r.errLines.push_back({"error", std::string(msg), "", {}});
    return;
  }
  if (line.Stats) {
    const engineStats& s = *line.Stats;
    // Each stats line replaces the figures of the one before and is not added to them, so r holds
    // the latest ones.
    r.bytes = s.Bytes;
    r.files = s.Transfers;
    r.errors = s.Errors;
    r.fatal = s.FatalError;
    if (progress) {
      static const std::string none;
      progress(s.Bytes, s.TotalBytes, s.Transfers, s.Transferring.empty() ? none : s.Transferring.front().Name,
               s.Speed);
    }
    return;
  }
  // Looked for before line is moved into errLines below, which would leave Msg unusable. The level
  // plays no part, and a full errLines does not keep timedOut from being set.
  bool timeLimit = contains(line.Msg, "max transfer duration reached") || contains(line.Msg, "Transfer session deadline");
  if ((line.Level == "error" || line.Level == "critical") && r.errLines.size() < kMaxErrLines) {
    r.errLines.push_back(std::move(line));
  }
  if (timeLimit) r.timedOut = true;
}

bool isOpenFileError(std::string_view msg) {
  static constexpr std::array<std::string_view, 5> markers{"being used by another process",
                                                           "locked a portion of the file", "sharing violation",
                                                           "resource busy", "text file busy"};
  // The markers are lower case, so msg is lowered first: "Resource busy" then matches "resource
  // busy". A new marker must be lower case as well.
  std::string lower(msg);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return contains(lower, m); });
}

}  // namespace stv
