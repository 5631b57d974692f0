// The JSON readers of transfer specs: the body of a download submission (read
// into its model, validated, written out and read again as a TransferSpec,
// as the submission does) and a TransferSpec read straight from the text (as
// an upload's spec message is). Readers may refuse only with their own
// errors; what they accept must write out and read back unchanged.
#include <string>

#include "api/models.h"
#include "fuzz_support.h"
#include "transfer/json.h"
#include "transfer/transfer_spec.h"

namespace {

namespace api = gw::api;
namespace transfer = gw::transfer;

void CheckDownloadBody(std::string_view text) {
  api::PostTransferSpecForDownloadBody body;
  try {
    body = api::PostTransferSpecForDownloadBody::FromJSON(text);
  } catch (const api::DecodeError& e) {
    FUZZ_CHECK(*e.what() != '\0');
    return;
  }
  const auto invalid = body.Validate();
  if (!body.TransferSpec) {
    FUZZ_CHECK(invalid.has_value());
    return;
  }
  const api::DownloadTransferSpec& model = *body.TransferSpec;
  (void)model.Text();
  std::string written;
  try {
    written = model.MarshalJSON();
  } catch (const gw::json::JsonError&) {
    return;  // a non-finite number cannot be written; the submission says so
  }
  // The written text reads back and writes out the same again.
  FUZZ_CHECK(api::DownloadTransferSpec::FromJSON(gw::json::Parse(written)).MarshalJSON() == written);
  if (invalid) return;
  FUZZ_CHECK(model.Direction && model.Paths && model.RemoteHost && model.Token);
  try {
    const transfer::TransferSpec spec = transfer::TransferSpecFromJson(written);
    FUZZ_CHECK(spec.RemoteHost == *model.RemoteHost && spec.Token == *model.Token);
    FUZZ_CHECK(spec.Direction == *model.Direction);
  } catch (const gw::json::JsonError& e) {
    // Additional members of the wrong type for the spec ("id": 1).
    FUZZ_CHECK(*e.what() != '\0');
  }
}

void CheckTransferSpec(std::string_view text) {
  transfer::TransferSpec spec;
  try {
    spec = transfer::TransferSpecFromJson(text);
  } catch (const gw::json::JsonError& e) {
    FUZZ_CHECK(*e.what() != '\0');
    return;
  }
  const std::string shown = transfer::ToText(spec);
  if (!spec.Token.empty()) FUZZ_CHECK(shown.find("****") != std::string::npos);
  std::string written;
  try {
    written = transfer::ToJson(spec);
    (void)transfer::TagsToJson(spec.Tags);
  } catch (const gw::json::JsonError&) {
    return;  // tags with a non-finite number
  }
  transfer::TransferSpec again;
  try {
    again = transfer::TransferSpecFromJson(written);
  } catch (const gw::json::JsonError&) {
    FUZZ_CHECK(!"a written spec does not read back");
  }
  // Tags compare as written: 1.0 is written as 1 and reads back an integer.
  FUZZ_CHECK(gw::json::Write(again.Tags) == gw::json::Write(spec.Tags));
  again.Tags = spec.Tags;
  FUZZ_CHECK(again == spec);
  FUZZ_CHECK(transfer::ToJson(again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gw::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDownloadBody(text);
  CheckTransferSpec(text);
  return 0;
}
