#pragma once
// Splits a byte stream that arrives in pieces into lines, with a bounded line buffer.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace stv {

class LineSplitter {
 public:
  // Lines longer than maxLine bytes (without the line end) are dropped whole; the buffer starts at
  // initial bytes and never grows past maxLine.
  LineSplitter(std::size_t initial, std::size_t maxLine) : max_(maxLine) { pending_.reserve(initial); }

  // Hands every line completed by piece to onLine, without its "\n" or "\r\n".
  template <class F>
  void feed(std::string_view piece, F&& onLine) {
    while (!piece.empty()) {
      auto nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      if (!skipping_) {
        if (pending_.size() + part.size() > max_) {
          skipping_ = true;
          pending_.clear();
        } else if (nl != std::string_view::npos && pending_.empty()) {
          emit(part, onLine);  // the common case: a whole line inside one piece, not copied
        } else {
          append(part);
          if (nl != std::string_view::npos) {
            emit(pending_, onLine);
            pending_.clear();
          }
        }
      }
      if (nl == std::string_view::npos) return;
      skipping_ = false;
      piece.remove_prefix(nl + 1);
    }
  }

  // The stream ended: hands over a last line that had no line end.
  template <class F>
  void finish(F&& onLine) {
    if (!skipping_ && !pending_.empty()) emit(pending_, onLine);
    pending_.clear();
    skipping_ = false;
  }

  std::size_t capacity() const { return pending_.capacity(); }

 private:
  template <class F>
  static void emit(std::string_view line, F& onLine) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  }

  void append(std::string_view part) {
    std::size_t need = pending_.size() + part.size();
    if (need > pending_.capacity()) pending_.reserve(std::min(max_, std::max(need, 2 * pending_.capacity())));
    pending_.append(part);
  }

  std::size_t max_;
  std::string pending_;
  bool skipping_ = false;
};

}  // namespace stv
