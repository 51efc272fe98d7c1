/*
 * Checks how ToolError renders: each variant's name with its fields in double quotes, and an io
 * message built from an errno. It also checks that quoting escapes quotes, backslashes, control
 * characters and invalid bytes.
 */
#include "cli/tool_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mosaicor {
namespace {

TEST(ToolErrorTest, RendersVariantAndQuotedFields) {
  EXPECT_EQ(ToolError::validation("unsupported manifest version 3: this build supports 1 or 2")
                .render(),
            R"(Validation("unsupported manifest version 3: this build supports 1 or 2"))");
  EXPECT_EQ(ToolError::dat_open("/data/client_portal.dat", "IO error: No such file")
                .render(),
            R"(DatOpen("/data/client_portal.dat", "IO error: No such file"))");
  EXPECT_EQ(ToolError::qma_write("out/boot.qma", "write failed").render(),
            R"(QmaWrite("out/boot.qma", "write failed"))");
  // io produces a validation error, so only its message is compared; the tab shows up escaped
  // inside the quoted path.
  EXPECT_EQ(ToolError::io("write", "out/a\tb.bin", IoError::from_errno(ENOSPC)).message(),
            R"(write "out/a\tb.bin": No space left on device)");
}

TEST(ToolErrorTest, EscapesQuotesBackslashesControlsAndInvalidBytes) {
  const ToolError error =
      ToolError::dat_open("dir \"a\"\\b\n\xFF.dat", "Invalid magic for format: \"QMA\"\t");
  EXPECT_EQ(error.render(),
            R"(DatOpen("dir \"a\"\\b\n\xFF.dat", "Invalid magic for format: \"QMA\"\t"))");
  // An empty message still renders with its pair of quotes.
  EXPECT_EQ(ToolError::validation("").render(), R"(Validation(""))");
}

}  // namespace
}  // namespace mosaicor
