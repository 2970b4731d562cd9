#pragma once
// Random two-word device aliases such as "Quiet Falcon".

#include <string>

namespace quorlin {
namespace string_utils {

// An adjective, one blank and an animal, drawn from the shared generator.
std::string generate_random_name();

}  // namespace string_utils
}  // namespace quorlin
