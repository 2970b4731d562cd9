#pragma once
// The MIME type of a file from its name alone.

#include <string>

namespace quorlin {
namespace string_utils {

// Looks up the text after the last "." (ASCII letters folded to lower case) in a
// fixed table of 28 extensions; anything else gives "unknown/unknown".
std::string mime_type(std::string name);

}  // namespace string_utils
}  // namespace quorlin
