/*
 * Recognises LKH-3's progress lines by their fixed prefixes and reads the one number each line
 * carries. Trailing spaces and carriage returns are stripped first, so Windows line ends match.
 * The two bound forms are tested before the tour forms, and each form also checks what follows its
 * number, so a line that departs from these shapes gives nothing.
 */
#include "lkh_multi_vehicle/progress_lines.hpp"

#include <charconv>
#include <cmath>

namespace circuva::lkh {
namespace {

// The number at the start of `text`, and what follows it.
std::optional<double> leading_number(std::string_view text, std::string_view* rest = nullptr) {
  // from_chars accepts neither leading spaces nor a '+'. It does parse "inf" and "nan", which
  // isfinite then refuses.
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || !std::isfinite(value)) return std::nullopt;
  if (rest) *rest = text.substr(static_cast<size_t>(end - text.data()));
  return value;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "Cost = <number>" followed by the end, a comma or a space.
std::optional<double> cost_after(std::string_view text) {
  // The text after the number must be empty or begin with a comma or space, so "Cost = 7598x"
  // gives nothing.
  constexpr std::string_view COST = "Cost = ";
  if (!starts_with(text, COST)) return std::nullopt;
  std::string_view rest;
  auto value = leading_number(text.substr(COST.size()), &rest);
  if (!value || !(rest.empty() || rest.front() == ',' || rest.front() == ' ')) return std::nullopt;
  return value;
}

}  // namespace

// After stripping, the exact-bound number must end the line, while the ascent bound must be
// followed by a comma.
std::optional<ProgressLine> parse_progress_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  constexpr std::string_view EXACT = "Lower bound of the exact distances = ";
  constexpr std::string_view ASCENT = "Lower bound = ";
  if (starts_with(line, EXACT)) {
    std::string_view rest;
    auto value = leading_number(line.substr(EXACT.size()), &rest);
    if (value && rest.empty()) return ProgressLine{ProgressLine::Kind::EXACT_BOUND, *value};
    return std::nullopt;
  }
  if (starts_with(line, ASCENT)) {
    std::string_view rest;
    auto value = leading_number(line.substr(ASCENT.size()), &rest);
    if (value && starts_with(rest, ",")) return ProgressLine{ProgressLine::Kind::ASCENT_BOUND, *value};
    return std::nullopt;
  }
  // "* <trial>: Cost = ..." and "Run <r>: Cost = ..."
  ProgressLine::Kind kind;
  if (starts_with(line, "* ")) {
    kind = ProgressLine::Kind::IMPROVEMENT;
    line.remove_prefix(2);
  } else if (starts_with(line, "Run ")) {
    kind = ProgressLine::Kind::RUN_END;
    line.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  std::string_view rest;
  auto number = leading_number(line, &rest);
  // Trial 0 is the starting tour of a run; runs count from 1.
  const double least = kind == ProgressLine::Kind::RUN_END ? 1 : 0;
  // The run or trial number must be a whole number of at least its least value, so "Run 0: ..."
  // and "* 2.5: ..." are not progress. Apart from this check the number is not used.
  if (!number || *number < least || std::floor(*number) != *number || !starts_with(rest, ": ")) return std::nullopt;
  auto cost = cost_after(rest.substr(2));
  if (!cost) return std::nullopt;
  return ProgressLine{kind, *cost};
}

}  // namespace circuva::lkh
