// The JSON readers of transfer specs: the body of a download submission (read
// into its model, validated, written out and read again as a TransferSpec,
// as the submission does) and a TransferSpec read straight from the text (as
// an upload's spec message is). Readers may refuse only with their own
// errors; what they accept must write out and read back unchanged, a
// stored spec's tags must give its download what the submitted ones would,
// and the node allowlist must judge its host and ports.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "api/models.h"
#include "base/node_allowlist.h"
#include "base/trim_space.h"
#include "fuzz_support.h"
#include "transfer/json.h"
#include "transfer/tags.h"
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

// What the download makes of the submitted and of the stored tags for one
// request: the same id, and the same tags on the command line or none.
void CheckSameDownloadTags(const transfer::TransferSpec& submitted, const transfer::TransferSpec& stored,
                           const transfer::TagRequest& request) {
  transfer::TransferSpec original = submitted;
  transfer::TransferSpec from_store = stored;
  FUZZ_CHECK(!transfer::SetTransferTag(original, request, 1) && !transfer::SetTransferTag(from_store, request, 1));
  const boost::json::value* orvane = submitted.Tags.is_object() ? submitted.Tags.get_object().if_contains("orvane")
                                                             : nullptr;
  const boost::json::value* xfer_id =
      orvane != nullptr && orvane->is_object() ? orvane->get_object().if_contains("xfer_id") : nullptr;
  if (xfer_id != nullptr && xfer_id->is_string() && !xfer_id->get_string().empty()) {
    FUZZ_CHECK(original.ID == xfer_id->get_string() && from_store.ID == original.ID);
  } else {
    FUZZ_CHECK(original.ID.size() == 36 && from_store.ID.size() == 36);
  }
  std::string original_text = transfer::TagsToJson(original.Tags);
  std::string stored_text = transfer::TagsToJson(from_store.Tags);
  FUZZ_CHECK(transfer::TagsFitCommandLine(original_text.size()) ==
             transfer::TagsFitCommandLine(stored_text.size()));
  if (!transfer::TagsFitCommandLine(original_text.size())) return;
  // Equal but for the ids drawn for each; a submitted id is the same in both.
  for (auto [text, id] : {std::pair{&original_text, original.ID}, std::pair{&stored_text, from_store.ID}}) {
    for (std::size_t at = text->find(id); at != std::string::npos; at = text->find(id, at + 4)) {
      text->replace(at, id.size(), "<id>");
    }
  }
  FUZZ_CHECK(original_text == stored_text);
}

// A stored spec keeps only the tags its download can use: the download
// makes the same id and the same command line of what is stored as of what
// was submitted, and what is stored is never the larger.
void CheckStoredTags(const transfer::TransferSpec& submitted) {
  transfer::TransferSpec stored = submitted;
  transfer::DropUnusableTags(stored);
  const std::size_t submitted_length = transfer::TagsToJson(submitted.Tags).size();
  const std::size_t stored_length = transfer::TagsToJson(stored.Tags).size();
  FUZZ_CHECK(stored_length <= std::max<std::size_t>(submitted_length, 3001));
  // Its gateway section fits beside tags up to about 2500 bytes, or, with a
  // long User-Agent, up to about 1300 bytes.
  transfer::TagRequest request;
  request.remote = {"127.0.0.1", 40000};
  request.local = {"127.0.0.1", 8080};
  CheckSameDownloadTags(submitted, stored, request);
  request.headers = {{"User-Agent", std::string(1200, 'u')}};
  CheckSameDownloadTags(submitted, stored, request);
}

// The allowlist's matcher on whatever host and ports a spec names: no list
// refuses nothing; a list refuses only what the client would be sent to, and
// a host it admits is admitted in any ASCII case.
void CheckNodes(const transfer::TransferSpec& spec) {
  static const gw::base::NodeAllowlist open;
  static const gw::base::NodeAllowlist listed{
      gw::base::HostAllowlist::Parse("node.example,*.nodes.example,192.0.2.0/24,2001:db8::/32,::1"),
      gw::base::PortAllowlist::Parse("22,33001-33010")};
  FUZZ_CHECK(!transfer::FindRefusedNode(spec, open));
  const std::optional<transfer::RefusedNode> refused = transfer::FindRefusedNode(spec, listed);
  if (refused && refused->member == "remote_host") FUZZ_CHECK(!gw::base::IsBlankText(spec.RemoteHost));
  if (refused && refused->member == "ssh_port") FUZZ_CHECK(!listed.ports.Allows(spec.SSHPort));
  if (refused && refused->member == "wisp_port") FUZZ_CHECK(!listed.ports.Allows(spec.WispPort));
  if (listed.hosts.Allows(spec.RemoteHost)) {
    std::string upper = spec.RemoteHost;
    for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    FUZZ_CHECK(listed.hosts.Allows(upper));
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
  CheckStoredTags(spec);
  CheckNodes(spec);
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
