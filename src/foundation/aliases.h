#pragma once
// Random two-word device aliases such as "Quiet Falcon".

#include <cstddef>
#include <string>

namespace quorlin {
namespace string_utils {

// An adjective, one blank and an animal, drawn from the shared generator; every
// allowed pair is equally likely.
std::string generate_random_name();

// How many different names can be drawn, and the name at a position from 0 to
// that count minus one: walking every position gives every name once.
std::size_t random_name_count();
std::string random_name_at(std::size_t position);

}  // namespace string_utils
}  // namespace quorlin
