// What a terminal shows for a stream of output bytes, for tests that judge a
// session by its screen rather than by its bytes: a small model of the
// VT100 subset that shells and line editors use. Carriage return, line feed
// (the next row, the column kept, as a terminal does without its own CR
// translation), backspace, "erase in line" and "erase in display", cursor
// moves; colours, modes and window titles change nothing shown. Rows have no
// width limit (nothing wraps); a UTF-8 character takes one column.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class TerminalScreen {
 public:
  // Takes output in order, in writes of any size.
  void Feed(std::string_view bytes) {
    for (char ch : bytes) Put(static_cast<unsigned char>(ch));
  }

  // Every row from the first to the last one written or moved to, each
  // without its trailing blanks.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const auto& row : rows_) {
      std::string text;
      for (const auto& cell : row) text += cell.empty() ? " " : cell;
      text.erase(text.find_last_not_of(' ') + 1);
      out.push_back(text);
    }
    return out;
  }

 private:
  enum class State { kText, kEscape, kCsi, kString, kStringEscape };

  void Put(unsigned char b) {
    switch (state_) {
      case State::kEscape:
        if (b == '[') {
          state_ = State::kCsi;
          params_.clear();
        } else if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') {
          state_ = State::kString;
        } else if (b < 0x20 || b > 0x2f) {
          state_ = State::kText;  // a two-byte sequence; intermediates go on
        }
        return;
      case State::kCsi:
        if (b >= 0x40 && b <= 0x7e) {
          Csi(static_cast<char>(b));
          state_ = State::kText;
        } else {
          params_ += static_cast<char>(b);
        }
        return;
      case State::kString:
        if (b == 0x07) state_ = State::kText;
        if (b == 0x1b) state_ = State::kStringEscape;
        return;
      case State::kStringEscape:
        state_ = b == '\\' ? State::kText : State::kString;
        return;
      case State::kText:
        break;
    }
    if (b >= 0x80 && b < 0xc0 && col_ > 0) {  // a UTF-8 continuation byte
      Row()[col_ - 1] += static_cast<char>(b);
      return;
    }
    switch (b) {
      case 0x1b:
        state_ = State::kEscape;
        return;
      case '\r':
        col_ = 0;
        return;
      case '\n':
        ++row_;
        Row();
        return;
      case '\b':
        if (col_ > 0) --col_;
        return;
      case '\t':
        col_ = (col_ / 8 + 1) * 8;
        return;
      default:
        if (b < 0x20 || b == 0x7f) return;  // bell and the like show nothing
    }
    auto& row = Row();
    if (row.size() <= col_) row.resize(col_ + 1);
    row[col_++] = std::string(1, static_cast<char>(b));
  }

  // The number that `text` starts with, or `fallback`.
  static size_t Number(std::string_view text, size_t fallback) {
    size_t n = 0, digits = 0;
    for (; digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9';
         ++digits) {
      n = n * 10 + static_cast<size_t>(text[digits] - '0');
    }
    return digits == 0 ? fallback : n;
  }
  // The parameter n of "ESC [ n X" (the first one), or `fallback`.
  size_t Param(size_t fallback) const { return Number(params_, fallback); }

  void Csi(char final) {
    if (!params_.empty() && (params_[0] == '?' || params_[0] == '>')) return;  // modes
    auto& row = Row();
    switch (final) {
      case 'K':  // erase in line: 0 to its end, 1 to the cursor, 2 all of it
        if (Param(0) == 0) {
          if (row.size() > col_) row.resize(col_);
        } else if (Param(0) == 1) {
          for (size_t i = 0; i <= col_ && i < row.size(); ++i) row[i].clear();
        } else {
          row.clear();
        }
        return;
      case 'J':  // erase in display: 2 (and 3) clear it all
        if (Param(0) >= 2) {
          rows_.assign(1, {});
          row_ = 0;
        } else if (Param(0) == 0) {
          if (row.size() > col_) row.resize(col_);
          rows_.resize(row_ + 1);
        }
        return;
      case 'H':
      case 'f': {  // cursor position, 1-based "row;column"
        const size_t semi = params_.find(';');
        row_ = std::max<size_t>(Param(1), 1) - 1;
        const size_t column =
            semi == std::string::npos ? 1 : Number(std::string_view(params_).substr(semi + 1), 1);
        col_ = std::max<size_t>(column, 1) - 1;
        Row();
        return;
      }
      case 'A':
        row_ -= std::min(row_, Param(1));
        return;
      case 'B':
        row_ += Param(1);
        Row();
        return;
      case 'C':
        col_ += Param(1);
        return;
      case 'D':
        col_ -= std::min(col_, Param(1));
        return;
      case 'G':
        col_ = std::max<size_t>(Param(1), 1) - 1;
        return;
      default:
        return;  // colours and the rest show nothing
    }
  }

  std::vector<std::string>& Row() {
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
    return rows_[row_];
  }

  std::vector<std::vector<std::string>> rows_{1};  // cells; an empty cell is a blank
  size_t row_ = 0;
  size_t col_ = 0;
  State state_ = State::kText;
  std::string params_;  // of the control sequence being read
};

// The rows a terminal shows for `bytes`.
inline std::vector<std::string> ScreenRows(std::string_view bytes) {
  TerminalScreen screen;
  screen.Feed(bytes);
  return screen.Rows();
}

}  // namespace testsupport
