// Box layout shared by the help and banner texts.
//
// Boxes are drawn with heavy box-drawing characters and measured in terminal
// columns by this system's own width rule: a handful of emoji ranges and
// three single symbols count two columns, every other code point (CJK,
// variation selectors and combining marks included) counts one, and a byte
// that does not start a valid UTF-8 sequence counts as one character of
// width one. The rule is deliberately not a general Unicode width table: the
// stored help and banner files are laid out against it.
//
// Every row ends in a single LF. No width or text can produce a negative
// repeat count: where a text does not fit, the padding shrinks to nothing
// and the row grows wider than the box instead.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace help {

// The widest box drawn: a configured width above it is drawn at it, so a
// stray large number cannot build rows of hundreds of megabytes.
inline constexpr int kMaxBoxWidth = 1000;

// True for the code points drawn two columns wide.
bool isDoubleWidth(char32_t cp);
// The display width of a UTF-8 text.
int displayWidth(std::string_view s);

std::string TopBorder(int width);     // ┏━…━┓
std::string Separator(int width);     // ┣━…━┫
std::string BottomBorder(int width);  // ┗━…━┛ (with its LF)
std::string BlankRow(int width);      // ┃ … ┃
// The text centred; the odd space goes to the right.
std::string CenteredRow(std::string_view text, int width);
// "┃ " + text + padding + " ┃"; a text wider than width - 4 widens the row.
std::string ContentRow(std::string_view text, int width);
// A content row whose text is cut to at most width - 10 bytes of whole
// characters plus "..." when it would not fit.
std::string CutContentRow(std::string_view text, int width);
// A left-aligned section title; never cut.
std::string TitleRow(std::string_view text, int width);

}  // namespace help
