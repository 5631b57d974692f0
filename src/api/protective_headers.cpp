/*
 * Sets the nosniff header and builds the content policy of a page whose one style element is
 * admitted by its hash.
 */
#include "api/protective_headers.h"

#include <openssl/evp.h>

#include "base/assert.h"
#include "wire/base64.h"

namespace gw::api {

void SetNoSniff(http::Headers& headers) { headers.Set("X-Content-Type-Options", "nosniff"); }

std::string SelfContainedPagePolicy(std::string_view style) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const int done = EVP_Digest(style.data(), style.size(), digest, &length, EVP_sha256(), nullptr);
  GW_ASSERT(done == 1, "SHA-256 of the page's style failed");
  const std::string hash =
      base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), length));
  // The hash covers the exact bytes of `style`: a page embedding them with even one blank changed
  // loses its styling.
  return "default-src 'none'; style-src 'sha256-" + hash +
         "'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
}

}  // namespace gw::api
