#pragma once

#include <string>
#include <string_view>

namespace quorvel::CSharpLiteral {

// The text as the inside of a regular C# string literal ("..."): backslash
// and double quote escaped, and every character outside printable ASCII as
// \uXXXX (UTF-16 units), so the result is plain ASCII that no compiler's
// source encoding guess can misread and no line terminator can end early.
// `text` is UTF-8; invalid sequences become U+FFFD.
std::string Escape(std::string_view text);

}  // namespace quorvel::CSharpLiteral
