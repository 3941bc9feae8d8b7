#pragma once
// What the engine says on its error output, read as it arrives in pieces of any size: the output may
// be megabytes long, so only a few bytes of it are held.
#include <cstddef>
#include <string>
#include <string_view>

namespace stv {

// Whether a text occurs in the output.
class PhraseSpotter {
 public:
  explicit PhraseSpotter(std::string_view text) : text_(text) {}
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

// The output's last line, the cause of a failed run, at most kKeep bytes of it, cut at a character.
class LastLine {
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

}  // namespace stv
