#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// A new password as an operator gives it on the command line.
namespace PasswordEntry {

struct Entered {
    std::optional<std::string> Password;
    // Why there is none.
    std::string Refusal{};
};

// On a terminal: asked for with `prompt` on standard error, typed twice
// without echo. Otherwise the first line of standard input, so that a script
// can pipe it in; a password never comes from the command line itself,
// where every user of the machine can read it.
Entered FromStandardInput(std::string_view prompt);

// The lines from `in`, "\r\n" or "\n" ended: two that must be equal when
// `twice`, else one. `ask` is told each prompt before its line is read.
Entered FromLines(std::istream& in, bool twice, std::string_view prompt,
                  const std::function<void(std::string_view)>& ask);

}  // namespace PasswordEntry

}  // namespace quorvel
