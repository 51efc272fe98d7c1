// The worked example of docs/catalog-format.md must be what the encoder
// writes and what the client reader decodes.
#include <sys/mman.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_io.h"
#include "manifest/catalog.h"
#include "client/catalog_reader.h"
#include "manifest/digest.h"

namespace mosaicor {
namespace {

using Bytes = std::vector<uint8_t>;

std::string read_doc() {
  std::ifstream in(std::string(MOSAICOR_SOURCE_DIR) + "/docs/catalog-format.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bytes of the fenced block after the "catalog-example" marker: pairs of
// hex digits, with everything after '#' on a line a comment.
Bytes example_bytes(const std::string& doc) {
  std::istringstream lines(doc.substr(doc.find("<!-- catalog-example")));
  std::string line;
  std::getline(lines, line);  // the marker
  std::getline(lines, line);
  EXPECT_TRUE(line.starts_with("```")) << line;
  Bytes bytes;
  while (std::getline(lines, line) && !line.starts_with("```")) {
    std::istringstream tokens(line.substr(0, line.find('#')));
    std::string token;
    while (tokens >> token) {
      EXPECT_EQ(token.size(), 2u) << token;
      bytes.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    }
  }
  return bytes;
}

DigestPrefix digest16(const Bytes& content) {
  const Sha256Digest full = sha256(content);
  DigestPrefix out;
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

TEST(ClientCatalogDocTest, WorkedExampleIsWhatTheEncoderWrites) {
  const std::string doc = read_doc();
  ASSERT_NE(doc.find("<!-- catalog-example"), std::string::npos);
  const Bytes documented = example_bytes(doc);

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const Bytes zeros(300, 0);
  const NamespaceCatalog catalog = NamespaceCatalog::create(
      "eor/portal", 0, {{digest16(hello), 5, 0x01000001}, {digest16(zeros), 300, 0x01000010}});
  UniqueFd fd(memfd_create("catalog", MFD_CLOEXEC));
  ASSERT_TRUE(catalog.write_to(fd.get()).has_value());
  Bytes written(len_compat(fd.get()).value());
  ASSERT_TRUE(read_exact_at_compat(fd.get(), written, 0).has_value());
  EXPECT_EQ(documented, written);

  auto decoded = decode_catalog(documented);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->entries, catalog.entries());

  // The table and the shard paths beside the bytes.
  for (const Bytes* content : {&hello, &zeros}) {
    const std::string hex = hex_encode_16(digest16(*content));
    EXPECT_NE(doc.find("| `" + hex + "` |"), std::string::npos) << hex;
    EXPECT_NE(doc.find("`shards/" + hex.substr(0, 2) + "/" + hex + ".bin`"), std::string::npos) << hex;
  }
}

}  // namespace
}  // namespace mosaicor
