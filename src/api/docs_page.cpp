/*
 * Turns the API's JSON document into one HTML string, appended piece by piece to a single page
 * buffer. RenderDocsPage parses the document, writes the head and a list of links, then hands each
 * operation to RenderOperation, which passes its parameters and responses to the table writers.
 * Those use SchemaSummary for a one-line type and RenderProperties for inline object schemas.
 * Lookups go through Text, Object and Array, which turn a missing or wrongly typed member into an
 * empty result, so an incomplete document still gives a page. The links work because the anchor
 * ids are built from the same escaped names at both ends.
 */
#include "api/docs_page.h"

#include <boost/json.hpp>

#include "api/protective_headers.h"

namespace gw::api {
namespace {

namespace json = boost::json;

// Works byte by byte, so multi-byte UTF-8 passes through unchanged. Both kinds of quote are
// replaced, which lets the result stand inside an attribute value as well as in text. Pass raw
// text exactly once: a second pass would escape the ampersands that the first one wrote.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The view points into the string held by the object, so it is valid only while the parsed
// document lives unchanged. A missing key, a non-string value and an empty string all give an
// empty view, so callers test only for emptiness.
std::string_view Text(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Returns a borrowed pointer into the document, or nullptr when the key is missing or holds
// something other than an object. Callers test the pointer instead of the two cases.
const json::object* Object(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// The counterpart of Object for arrays, with the same borrowing rule. JoinTexts and Contains
// accept its nullptr directly.
const json::array* Array(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

// Accepts nullptr as an empty list and skips entries that are not strings: "application/json", 5,
// "text/plain" becomes "application/json, text/plain". The result is already escaped, so callers
// append it as it is.
std::string JoinTexts(const json::array* list) {
  std::string out;
  if (!list) return out;
  for (const auto& v : *list) {
    if (!v.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += EscapeHTML(v.get_string());
  }
  return out;
}

// Only references that start with this prefix become links, because only the definitions section
// has matching anchors. "#/definitions/Item" leaves the name "Item" and links to
// "#definition-Item".
constexpr std::string_view kDefinitionPrefix = "#/definitions/";

// The type of a schema in one line: a reference links to its definition.
std::string SchemaSummary(const json::object& schema) {
  // The reference is tested before the type and is named, not followed. That keeps the recursion
  // finite when a definition refers to itself. A reference with another prefix falls through to
  // the type below.
  std::string_view ref = Text(schema, "$ref");
  if (ref.starts_with(kDefinitionPrefix)) {
    // Escaped once and used for both the target and the visible text. The definitions loop in
    // RenderDocsPage escapes the name the same way for its id, so the two must change together.
    std::string name = EscapeHTML(ref.substr(kDefinitionPrefix.size()));
    return "<a href=\"#definition-" + name + "\">" + name + "</a>";
  }
  std::string_view type = Text(schema, "type");
  // Recurses through the item schemas, so an array of arrays of strings reads "array of array of
  // string". Without an items object the text is "array of items".
  if (type == "array") {
    const json::object* items = Object(schema, "items");
    return "array of " + (items ? SchemaSummary(*items) : std::string("items"));
  }
  // A schema without a type reads "any". A format follows in parentheses, so type "integer" with
  // format "int64" gives "integer (int64)". Arrays have returned by now, so their own format is
  // not shown.
  std::string out = EscapeHTML(type.empty() ? "any" : type);
  if (std::string_view format = Text(schema, "format"); !format.empty()) {
    out += " (" + EscapeHTML(format) + ")";
  }
  return out;
}

// A null list contains nothing, so a schema without a "required" array shows "no" for its
// properties. The comparison is exact, including case.
bool Contains(const json::array* list, std::string_view name) {
  if (!list) return false;
  for (const auto& v : *list) {
    if (v.is_string() && v.get_string() == name) return true;
  }
  return false;
}

// A table of an object schema's properties; nested object schemas (the
// items of an array, an inline body) get tables of their own below the row.
void RenderProperties(std::string& page, const json::object& schema) {
  const json::object* properties = Object(schema, "properties");
  // Leaves before the table is opened, so a schema without properties adds nothing at all, not
  // even the note about other members at the end.
  if (!properties || properties->empty()) return;
  // In an object schema "required" is a list of property names on the parent, so it is looked up
  // once here and searched for each row.
  const json::array* required = Array(schema, "required");
  page += "<table>\n<tr><th>member</th><th>type</th><th>required</th><th>description</th></tr>\n";
  for (const auto& [name, value] : *properties) {
    if (!value.is_object()) continue;
    const json::object& property = value.get_object();
    page += "<tr><td><code>" + EscapeHTML(name) + "</code></td><td>" + SchemaSummary(property) +
            "</td><td>" + (Contains(required, name) ? "yes" : "no") + "</td><td>" +
            EscapeHTML(Text(property, "description")) + "</td></tr>\n";
    // For an array the members worth showing are those of its items; otherwise the property itself
    // may be an inline object. If the chosen schema is only a reference it has no "properties"
    // member, so the link from SchemaSummary stands alone and no nested table is written.
    const json::object* nested = Object(property, "items");
    if (!nested) nested = &property;
    if (Object(*nested, "properties")) {
      // The nested table sits in a row of its own: one empty cell as an indent, then a cell over
      // the remaining three of the four columns. The recursion follows inline schemas only, so it
      // ends with the document's own nesting.
      page += "<tr><td></td><td colspan=\"3\">";
      RenderProperties(page, *nested);
      page += "</td></tr>\n";
    }
  }
  page += "</table>\n";
  // Only a literal true counts. The member may also hold a schema object, and then no note is
  // written.
  if (const json::value* more = schema.if_contains("additionalProperties");
      more && more->is_bool() && more->get_bool()) {
    page += "<p>Other members are allowed.</p>\n";
  }
}

// Writes one row per parameter object and skips entries of other types. The caller has checked
// that the list is not empty, so the heading and table header are written at once.
void RenderParameters(std::string& page, const json::array& parameters) {
  page += "<h4>Parameters</h4>\n<table>\n<tr><th>name</th><th>in</th><th>type</th>"
          "<th>required</th><th>description</th></tr>\n";
  for (const auto& value : parameters) {
    if (!value.is_object()) continue;
    const json::object& parameter = value.get_object();
    // A body parameter carries a "schema" object, while other parameters keep type, format and
    // items on themselves. With no schema, the parameter is therefore given to SchemaSummary as if
    // it were one.
    const json::object* schema = Object(parameter, "schema");
    // Here "required" is a boolean on the parameter itself, unlike the list of names that
    // RenderProperties reads. A missing or non-boolean value shows as "no".
    const json::value* required = parameter.if_contains("required");
    page += "<tr><td><code>" + EscapeHTML(Text(parameter, "name")) + "</code></td><td>" +
            EscapeHTML(Text(parameter, "in")) + "</td><td>" +
            SchemaSummary(schema ? *schema : parameter) + "</td><td>" +
            (required && required->is_bool() && required->get_bool() ? "yes" : "no") +
            "</td><td>" + EscapeHTML(Text(parameter, "description")) + "</td></tr>\n";
    // Only a schema with inline properties gets a table below its row; a referenced one is reached
    // through the link in the type column. The indent cell and a span of four fill the five
    // columns.
    if (schema && Object(*schema, "properties")) {
      page += "<tr><td></td><td colspan=\"4\">";
      RenderProperties(page, *schema);
      page += "</td></tr>\n";
    }
  }
  page += "</table>\n";
}

// The keys are printed as they stand, so "200" and a word such as "default" are treated alike. A
// response without a schema gets an empty body cell, and an inline schema appears only as its
// one-line summary.
void RenderResponses(std::string& page, const json::object& responses) {
  page += "<h4>Responses</h4>\n<table>\n"
          "<tr><th>status</th><th>description</th><th>body</th></tr>\n";
  for (const auto& [status, value] : responses) {
    if (!value.is_object()) continue;
    const json::object& response = value.get_object();
    const json::object* schema = Object(response, "schema");
    page += "<tr><td>" + EscapeHTML(status) + "</td><td>" +
            EscapeHTML(Text(response, "description")) + "</td><td>" +
            (schema ? SchemaSummary(*schema) : std::string()) + "</td></tr>\n";
  }
  page += "</table>\n";
}

void RenderOperation(std::string& page, std::string_view base_path, std::string_view path,
                     std::string_view method, const json::object& operation) {
  // Escaped here once, then used for both the section id and the heading. The link list in
  // RenderDocsPage derives its targets from the same member, so both places must build the id
  // alike.
  std::string id = EscapeHTML(Text(operation, "operationId"));
  std::string upper(method);
  // The document's method keys are shown in capitals, "get" as "GET". Only ASCII letters are
  // changed, so the result does not depend on the locale.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string full(base_path);
  // Avoids a double slash where the two parts meet: "/api/" with "/items" gives "/api/items", and
  // a base of "/" with "/items" gives "/items". The parts are joined raw and escaped together when
  // written.
  if (full.ends_with('/') && path.starts_with('/')) full.pop_back();
  full += path;
  page += "<section class=\"operation\" id=\"operation-" + id + "\">\n<h3>" + id + "</h3>\n";
  page += "<p class=\"route\"><span class=\"method\">" + EscapeHTML(upper) + "</span> <code>" +
          EscapeHTML(full) + "</code></p>\n";
  if (std::string_view summary = Text(operation, "summary"); !summary.empty()) {
    page += "<p><strong>" + EscapeHTML(summary) + "</strong></p>\n";
  }
  if (std::string_view description = Text(operation, "description"); !description.empty()) {
    page += "<p>" + EscapeHTML(description) + "</p>\n";
  }
  // JoinTexts returns escaped text and gives an empty string for a missing list, so the paragraphs
  // below need no further escaping and are left out when there is nothing to say.
  std::string consumes = JoinTexts(Array(operation, "consumes"));
  std::string produces = JoinTexts(Array(operation, "produces"));
  if (!consumes.empty()) page += "<p>Request body: <code>" + consumes + "</code></p>\n";
  if (!produces.empty()) page += "<p>Answers: <code>" + produces + "</code></p>\n";
  const json::array* parameters = Array(operation, "parameters");
  // A missing list and an empty one are shown alike, as "None.", instead of a table that has only
  // a header.
  if (parameters && !parameters->empty()) {
    RenderParameters(page, *parameters);
  } else {
    page += "<h4>Parameters</h4>\n<p>None.</p>\n";
  }
  if (const json::object* responses = Object(operation, "responses")) {
    RenderResponses(page, *responses);
  }
  page += "</section>\n";
}

// Reaches both the page and its policy through StyleElementText, so an edit here changes the
// hashed text and the served text together. Styles added elsewhere, such as style attributes,
// would not be covered by that hash.
constexpr std::string_view kStyle =
    "body { margin: 0; padding: 0; font-family: system-ui, sans-serif; line-height: 1.4;"
    " color: #1d2329; }\n"
    "main { max-width: 60rem; margin: 0 auto; padding: 1rem 1.5rem 3rem; }\n"
    "h1 { margin-bottom: 0.2rem; }\n"
    "section.operation { border-top: 1px solid #d0d7de; padding-top: 0.5rem; }\n"
    ".method { font-weight: bold; padding: 0.1rem 0.4rem; border-radius: 0.2rem;"
    " background: #e8eef5; }\n"
    "table { border-collapse: collapse; margin: 0.4rem 0 0.8rem; }\n"
    "th, td { border: 1px solid #d0d7de; padding: 0.25rem 0.5rem; text-align: left;"
    " vertical-align: top; }\n"
    "th { background: #f3f5f7; }\n"
    "code { font-family: ui-monospace, monospace; }\n";

// The upload's messages, which the API document cannot describe: one
// WebSocket carries the whole upload. Kept in step with the upload session.
constexpr std::string_view kUploadProtocol =
    "<section class=\"protocol\" id=\"upload-protocol\">\n"
    "<h2>Uploads over a WebSocket</h2>\n"
    "<p>An upload is one WebSocket connection to <code>{upload}</code> (the <code>ws</code> or "
    "<code>wss</code> scheme on the gateway's own host and port). A browser page's origin must be "
    "in the gateway's <code>serverconfig.cors</code> list, or the upgrade is refused. The page "
    "sends its messages as text or binary frames, both are read the same way, and waits for the "
    "gateway's answer to each.</p>\n"
    "<h3>What the page sends, in this order</h3>\n"
    "<ol>\n"
    "<li><strong>The transfer spec, once, first:</strong> <code>{\"transfer_spec\": {...}}</code> with "
    "<code>\"direction\": \"send\"</code>, the node (<code>remote_host</code>, "
    "<code>remote_user</code>, authentication), the folder on the node "
    "(<code>destination_root</code>) and one entry in <code>paths</code> per file: its "
    "<code>source</code> name, optionally a <code>destination</code>, and its "
    "<code>file_size</code>. Each file is known by its source name, so two files may not share "
    "one.</li>\n"
    "<li><strong>The slices of each file, file after file:</strong> "
    "<code>{\"slice_upload\": {\"name\", \"type\", \"size\", \"slice\", \"total_slices\", "
    "\"data\"}}</code>. <code>name</code> is the file's source name, <code>type</code> its media "
    "type, <code>size</code> the whole file's size in bytes, <code>slice</code> the slice's number "
    "counted from 0, <code>total_slices</code> how many slices the file has, and <code>data</code> "
    "the slice's bytes in standard Base64 with padding. A file's slices come in order and all "
    "agree on its name, size and number of slices; an empty file is one empty slice. A slice out "
    "of this order, or whose data would go beyond the file's size, ends the upload with an "
    "error.</li>\n"
    "</ol>\n"
    "<h3>What the gateway answers</h3>\n"
    "<ul>\n"
    "<li><code>end upload</code> (exactly these ten characters) after each message it has "
    "handled: the spec and every slice. It means the bytes were handed to the transfer client, "
    "not that the transfer succeeded.</li>\n"
    "<li>At most one error message when the upload fails: a JSON string holding the Base64 text "
    "of the JSON record <code>{\"_messageCode_\", \"_statusCode_\", \"message\"}</code>, then a line "
    "feed.</li>\n"
    "</ul>\n"
    "<h3>How it ends: the close codes</h3>\n"
    "<table>\n<tr><th>code</th><th>meaning</th></tr>\n"
    "<tr><td>1000</td><td>Every file was written and the transfer client finished "
    "successfully: the only sign of success. A node can fail after the last "
    "<code>end upload</code>.</td></tr>\n"
    "<tr><td>1011</td><td>The upload failed; the error message came first. This includes a page "
    "that closed the connection before every file was complete (status 400, \"Upload incomplete - "
    "The browser closed the connection before every file was complete\") and one that sent "
    "nothing for <code>serverconfig.inbound_data_timeout</code> seconds (status 408). The file "
    "that was being sent is discarded on the node.</td></tr>\n"
    "<tr><td>1009</td><td>A message larger than 128 MiB.</td></tr>\n"
    "<tr><td>the page's own</td><td>A page that closes before sending a transfer spec gets its "
    "own close code back (1000 when it gave none); nothing was started.</td></tr>\n"
    "</table>\n"
    "<p>To cancel an upload, close the connection before its last slice is sent: the gateway "
    "stops the transfer client and the unfinished file is not kept. Once the last slice is out, "
    "the gateway completes the upload on its own.</p>\n"
    "</section>\n"
    "<section class=\"protocol\" id=\"multipart-upload\">\n"
    "<h2>Uploads with one POST</h2>\n"
    "<p>Any HTTP client can upload with one <code>POST {upload}</code> whose body is "
    "<code>multipart/form-data</code>, for example "
    "<code>curl -F spec=@spec.json -F file=@big.iso</code> and the gateway's address with "
    "<code>{upload}</code>. The first part is named "
    "<code>spec</code> and holds the same <code>{\"transfer_spec\": {...}}</code> document as the "
    "WebSocket's first message, with every file's <code>file_size</code>. Each further part is one "
    "file: its <code>filename</code> parameter is the file's <code>source</code> in the spec, "
    "exactly, and it carries exactly <code>file_size</code> bytes. The bytes go to the transfer "
    "client as they arrive, over HTTP/1.1 (<code>Content-Length</code> or chunked, "
    "<code>Expect: 100-continue</code>) and HTTP/2 alike, with no limit on the body's size.</p>\n"
    "<p>The answer comes once every file was written and the transfer client finished "
    "successfully: 200 <code>{\"message\": \"Upload complete\", \"transferID\", \"files\", "
    "\"bytes\"}</code>. Otherwise it is the JSON record <code>{\"_messageCode_\", \"_statusCode_\", "
    "\"message\"}</code>: 400 for a body that is not such a session (no spec part first, a part "
    "larger or smaller than declared, a name not in the spec or sent twice, a missing closing "
    "boundary) or a connection lost mid-body, 408 after "
    "<code>serverconfig.inbound_data_timeout</code> seconds without data, 403 for an origin not in "
    "<code>serverconfig.cors</code>, 503 without a free transfer slot, 500 when the transfer client "
    "fails. A file whose part did not arrive whole is discarded on the node.</p>\n"
    "</section>\n";

// The text of the page's one <style> element, which its policy admits by hash.
std::string StyleElementText() { return "\n" + std::string(kStyle); }

}  // namespace

// A style hash in a Content-Security-Policy covers every byte between the style tags, including
// the leading line break. Taking the text from the function that RenderDocsPage also uses keeps
// them equal; if they differed, the browser would drop the style.
std::string DocsPagePolicy() { return SelfContainedPagePolicy(StyleElementText()); }

std::string RenderDocsPage(std::string_view document, std::string_view spec_url) {
  boost::system::error_code ec;
  // This overload reports a syntax error through ec instead of throwing, so a bad document is
  // handled by the fallback below.
  json::value parsed = json::parse(document, ec);
  json::object empty;
  // Falls back to an empty object when parsing failed or the top level is not an object. The page
  // then has an empty title and no operations but still explains uploads. Both candidates are
  // locals that live until the return, as the views and pointers taken from doc require.
  const json::object& doc = !ec && parsed.is_object() ? parsed.get_object() : empty;
  const json::object* info = Object(doc, "info");
  std::string title = EscapeHTML(info ? Text(*info, "title") : std::string_view());
  std::string link = EscapeHTML(spec_url);

  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<title>" + title + "</title>\n";
  page += "<meta charset=\"utf-8\"/>\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<link rel=\"alternate\" type=\"application/json\" href=\"" + link + "\">\n";
  // Nothing may be added between the tags and the style text, not even white space, because the
  // policy's hash is taken over StyleElementText alone.
  page += "<style>" + StyleElementText() + "</style>\n</head>\n<body>\n<main>\n";
  page += "<h1>" + title + "</h1>\n";
  if (info) {
    if (std::string_view version = Text(*info, "version"); !version.empty()) {
      page += "<p>Version " + EscapeHTML(version) + "</p>\n";
    }
    if (std::string_view description = Text(*info, "description"); !description.empty()) {
      page += "<p>" + EscapeHTML(description) + "</p>\n";
    }
  }
  // Kept raw because it is joined with paths further down; each place that writes it escapes it
  // there. The view refers to the parsed document.
  std::string_view base_path = Text(doc, "basePath");
  page += "<p>The machine-readable API document: <a id=\"api-document\" href=\"" + link + "\">" +
          link + "</a>. Every path below is under <code>" + EscapeHTML(base_path) +
          "</code>.</p>\n";

  // The paths are walked twice, first for the list of links and then for the sections, so the list
  // stands complete above the details in the same order. Without a "paths" object the whole list
  // is left out, including its two links to the upload sections.
  const json::object* paths = Object(doc, "paths");
  page += "<h2>Operations</h2>\n";
  if (paths) {
    page += "<ul>\n";
    for (const auto& [path, item] : *paths) {
      if (!item.is_object()) continue;
      for (const auto& [method, operation] : item.get_object()) {
        // A path item may also hold members that are not operations, such as an array of shared
        // parameters, so only object values are listed. The second walk applies the same test,
        // which gives each listed link its section.
        if (!operation.is_object()) continue;
        std::string id = EscapeHTML(Text(operation.get_object(), "operationId"));
        page += "<li><a href=\"#operation-" + id + "\">" + id + "</a></li>\n";
      }
    }
    page += "<li><a href=\"#upload-protocol\">Uploads over a WebSocket</a>: the messages</li>\n";
    page += "<li><a href=\"#multipart-upload\">Uploads with one POST</a>: multipart/form-data</li>\n";
    page += "</ul>\n";
    for (const auto& [path, item] : *paths) {
      if (!item.is_object()) continue;
      for (const auto& [method, operation] : item.get_object()) {
        if (operation.is_object()) {
          RenderOperation(page, base_path, path, method, operation.get_object());
        }
      }
    }
  }
  // The trailing slash is dropped before the fixed path is added: "/api/" gives "/api/v1/upload",
  // and an empty base path gives "/v1/upload".
  std::string upload_path(base_path);
  if (upload_path.ends_with('/')) upload_path.pop_back();
  upload_path += "/v1/upload";
  std::string protocol(kUploadProtocol);
  for (std::size_t at; (at = protocol.find("{upload}")) != std::string::npos;) {
    // The placeholder "{upload}" is 8 characters long and occurs several times in the text. The
    // path is escaped here because the surrounding text is already HTML.
    protocol.replace(at, 8, EscapeHTML(upload_path));
  }
  page += protocol;
  // These sections are the targets of the links that SchemaSummary writes. A definition without
  // properties still gets its heading and id, so a link to it arrives somewhere.
  if (const json::object* definitions = Object(doc, "definitions")) {
    page += "<h2>Definitions</h2>\n";
    for (const auto& [name, schema] : *definitions) {
      if (!schema.is_object()) continue;
      std::string escaped = EscapeHTML(name);
      page += "<section class=\"definition\" id=\"definition-" + escaped + "\">\n<h3>" + escaped +
              "</h3>\n";
      RenderProperties(page, schema.get_object());
      page += "</section>\n";
    }
  }
  page += "</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace gw::api
