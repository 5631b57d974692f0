#include "http/http2_connection.h"

namespace gw::http {

bool Http2Enabled() { return false; }

}  // namespace gw::http
