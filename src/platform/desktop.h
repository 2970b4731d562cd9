#pragma once
// The steps behind the desktop operations of quorlin::platform.

#include <string>

namespace quorlin {

// Shows the text as the count on the application's launcher icon; a text that
// is not a number above 0 shows none.
void setDockBadgeValue(const std::string& text);

namespace platform::autostart {

// The "Exec" value of a desktop entry that starts the program at this path with
// no arguments: quoted and escaped so that any path reads back unchanged.
std::string exec_value(const std::string& program);

// The program (first argument) of an "Exec" value, unescaped and unquoted; ""
// when the value has none.
std::string exec_program(const std::string& value);

}  // namespace platform::autostart
}  // namespace quorlin
