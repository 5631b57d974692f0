#include "wire/plain_text.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::base {
namespace {

// Every implementation finds the first byte that is not plain, wherever it
// stands (before, inside and after each vector width), for each kind of
// byte at the edges of the plain range, and the whole length when there is
// none.
TEST(PlainText, EveryScannerFindsTheFirstByteThatIsNotPlain) {
  const unsigned char not_plain[] = {'"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0xff};
  const unsigned char plain[] = {0x20, '!', '#', '[', ']', 0x7e, 'A', '/', '+', '='};
  for (const PlainScanner& scanner : PlainScanners()) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      for (std::size_t n = 0; n <= 200; n += (n < 140 ? 1 : 13)) {
        std::string buffer(offset + n, '\0');
        for (std::size_t i = 0; i < n; ++i) buffer[offset + i] = static_cast<char>(plain[(i * 7 + n) % sizeof plain]);
        const std::string_view text(buffer.data() + offset, n);
        ASSERT_EQ(scanner.scan(text), n) << scanner.name << " n " << n;
        for (std::size_t at = 0; at < n; at += (n < 20 ? 1 : 5)) {
          for (unsigned char c : not_plain) {
            SCOPED_TRACE(testing::Message() << scanner.name << " offset " << offset << " n " << n << " at " << at
                                            << " byte " << static_cast<int>(c));
            const char kept = buffer[offset + at];
            buffer[offset + at] = static_cast<char>(c);
            if (at + 1 < n) buffer[offset + n - 1] = '"';  // a later one does not count
            ASSERT_EQ(scanner.scan(text), at);
            buffer[offset + at] = kept;
            if (at + 1 < n) buffer[offset + n - 1] = static_cast<char>(plain[((n - 1) * 7 + n) % sizeof plain]);
          }
        }
      }
    }
  }
  EXPECT_EQ(FirstNonPlain("abc\"def"), 3u);
}

}  // namespace
}  // namespace gw::base
