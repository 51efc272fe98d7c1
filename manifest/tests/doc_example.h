#ifndef MOSAICOR_MANIFEST_TESTS_DOC_EXAMPLE_H_
#define MOSAICOR_MANIFEST_TESTS_DOC_EXAMPLE_H_

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mosaicor {

// The bytes of an annotated example in a document of docs/: the hex before
// each '#' of the first fenced block after the line `marker`.
inline std::vector<uint8_t> documented_bytes(const std::string& doc_name, const std::string& marker) {
  std::ifstream doc(std::string(MOSAICOR_SOURCE_DIR) + "/docs/" + doc_name);
  EXPECT_TRUE(doc.good()) << doc_name;
  std::string line;
  std::vector<uint8_t> bytes;
  bool found = false, in_block = false;
  while (std::getline(doc, line)) {
    if (!found) {
      found = line == marker;
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      if (in_block) break;
      in_block = true;
      continue;
    }
    if (!in_block) continue;
    std::istringstream hex(line.substr(0, line.find('#')));
    std::string byte;
    while (hex >> byte) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  EXPECT_TRUE(found) << marker << " in " << doc_name;
  return bytes;
}

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_TESTS_DOC_EXAMPLE_H_
