#pragma once
// A file of a transfer as the API hands it to the store.
#include <string>

#include "foundation/json.h"

namespace store_test {

inline quorlin::Json transfer_file(const std::string& id, const std::string& name, const std::string& size,
                                   const std::string& path) {
  return quorlin::Json{{"id", id}, {"filename", name}, {"filesize", size}, {"fileurl", path}, {"isDirectory", false}};
}

}  // namespace store_test
