// The docs page is read where there is no internet and often with scripts
// off: everything a reader needs must be in the HTML itself.
#include "api/docs_page.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api/api_document.h"

namespace gw::api {
namespace {

// Cuts out one operation's section so that a neighbour's text cannot satisfy a check meant for
// this one. It ends at the first closing tag, which relies on these sections holding no nested
// section. An unknown id gives an empty string; with no closing tag, substr takes the rest of the
// page.
std::string Section(const std::string& page, const std::string& id) {
  auto start = page.find("<section class=\"operation\" id=\"operation-" + id + "\">");
  if (start == std::string::npos) return {};
  return page.substr(start, page.find("</section>", start) - start);
}

// The expectations are read from the document itself, so an operation added there is checked
// without a new table row; only the count near the end has to follow.
TEST(DocsPageTest, EveryOperationWithItsParametersAndResponses) {
  std::string page = RenderDocsPage(ApiDocument(), "/swagger.json");
  auto doc = boost::json::parse(ApiDocument()).as_object();
  int operations = 0;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, value] : item.as_object()) {
      const auto& operation = value.as_object();
      std::string id(operation.at("operationId").as_string());
      SCOPED_TRACE(id);
      ++operations;
      std::string section = Section(page, id);
      ASSERT_FALSE(section.empty());
      std::string upper(method);
      // The document's method keys are lower case and the page shows them in upper case. The cast
      // matters because std::toupper is undefined for negative char values.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Paths in the document are relative to its base path, while the page shows the full route:
      // /v1/info appears as /orvane/http-gwy/v1/info.
      std::string route = "/orvane/http-gwy" + std::string(path);
      std::string heading = "<span class=\"method\">" + upper + "</span> <code>" + route;
      EXPECT_NE(section.find(heading + "</code>"), std::string::npos);
      EXPECT_NE(page.find("<a href=\"#operation-" + id + "\">"), std::string::npos);
      // An operation may have no parameters, so the member is looked up softly. `responses` below
      // is read with at(), which throws if the member is absent.
      if (const auto* parameters = operation.if_contains("parameters")) {
        for (const auto& p : parameters->as_array()) {
          std::string name(p.as_object().at("name").as_string());
          EXPECT_NE(section.find("<td><code>" + name + "</code></td><td>" +
                                 std::string(p.as_object().at("in").as_string())),
                    std::string::npos)
              << name;
        }
      }
      for (const auto& [status, response] : operation.at("responses").as_object()) {
        std::string description(response.as_object().at("description").as_string());
        // The description is searched for unescaped, so this holds only while the document's
        // response descriptions contain no markup characters or quotes, which the page would write
        // as entities.
        EXPECT_NE(section.find("<tr><td>" + std::string(status) + "</td><td>" + description),
                  std::string::npos)
            << status;
      }
    }
  }
  // Keeps the loops from passing because they found nothing. Adding or removing an operation in
  // the document means changing this number.
  EXPECT_EQ(operations, 6);
  // A schema reference links to a definition that is on the page.
  std::regex ref("href=\"#(definition-[A-Za-z0-9]+)\"");
  int refs = 0;
  // Group 1 is the target without its `#`, which is the form the id attribute has. The
  // default-constructed iterator marks the end of the matches.
  for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it, ++refs) {
    EXPECT_NE(page.find("id=\"" + (*it)[1].str() + "\""), std::string::npos) << (*it)[1];
  }
  EXPECT_GT(refs, 0);
  // The body member of a download submission and the members of its paths.
  EXPECT_NE(page.find("<td><code>transfer_spec</code></td><td><a href=\"#definition-"
                      "downloadTransferSpec\">"),
            std::string::npos);
  EXPECT_NE(page.find("<td><code>source</code></td><td>string</td><td>yes</td>"),
            std::string::npos);
}

TEST(DocsPageTest, LoadsNothingFromElsewhereAndLinksTheDocument) {
  std::string page = RenderDocsPage(ApiDocument(), "/swagger.json");
  EXPECT_NE(page.find("<title>Vadric Orvane HTTP Gateway</title>"), std::string::npos);
  EXPECT_NE(page.find("<a id=\"api-document\" href=\"/swagger.json\">/swagger.json</a>"),
            std::string::npos);
  // "://" rules out absolute URLs of any scheme, in visible text as well as in attributes, so
  // descriptions and examples on the page cannot contain one either.
  for (const char* outside : {"<script", "://", "@import", "url("}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(page.find(outside), std::string::npos);
  }
}

// The upload is one operation in the document but a conversation of
// messages on a WebSocket, and the multipart POST is no operation of it at
// all: the page tells each in its own section, linked from the list of
// operations.
TEST(DocsPageTest, DescribesBothUploadsInTheirOwnSections) {
  // `told` holds fragments of the section's HTML, so tags are written just as the page has them.
  // Their order does not matter.
  struct Case {
    std::string id;
    std::vector<std::string> told;
  } cases[] = {
      {"upload-protocol",
       {"<code>/orvane/http-gwy/v1/upload</code>", "serverconfig.cors", "{\"transfer_spec\": {...}}",
        "{\"slice_upload\":", "<code>total_slices</code>", "<code>end upload</code>", "\"_messageCode_\"",
        "<td>1000</td>", "<td>1011</td>", "<td>1009</td>", "serverconfig.inbound_data_timeout"}},
      {"multipart-upload",
       {"<code>POST /orvane/http-gwy/v1/upload</code>", "<code>spec</code>", "<code>filename</code>",
        "<code>file_size</code>", "curl -F spec=@spec.json -F file=@big.iso", "\"_messageCode_\"",
        "serverconfig.inbound_data_timeout", "serverconfig.cors"}},
  };
  const std::string page = RenderDocsPage(ApiDocument(), "/swagger.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto start = page.find("<section class=\"protocol\" id=\"" + c.id + "\">");
    // Must be fatal: substr with a start of npos would throw std::out_of_range.
    ASSERT_NE(start, std::string::npos);
    std::string section = page.substr(start, page.find("</section>", start) - start);
    // Searched in the whole page, because the list of links lies outside the section it points to.
    EXPECT_NE(page.find("<li><a href=\"#" + c.id + "\">"), std::string::npos);
    for (const auto& told : c.told) {
      SCOPED_TRACE(told);
      EXPECT_NE(section.find(told), std::string::npos);
    }
  }
}

TEST(DocsPageTest, DocumentTextIsEscaped) {
  // Inside the raw string, \" is a JSON escape, so the parsed operation id is op"<i>, the text the
  // third row looks for.
  const char* document = R"({"info":{"title":"A & <B>","description":"<script>x</script>"},
    "basePath":"/b/","paths":{"/p":{"get":{"operationId":"op\"<i>",
    "parameters":[{"name":"n'<","in":"query","type":"string"}],
    "responses":{"200":{"description":"<ok>"}}}}}})";
  std::string page = RenderDocsPage(document, "/doc?a=1&b=<2>");
  struct Case {
    const char* raw;
    const char* escaped;
  } cases[] = {
      {"<title>A & <B></title>", "<title>A &amp; &lt;B&gt;</title>"},
      {"<script>", "&lt;script&gt;x&lt;/script&gt;"},
      {"op\"<i>", "op&#34;&lt;i&gt;"},
      {"n'<", "n&#39;&lt;"},
      {"<ok>", "&lt;ok&gt;"},
      {"a=1&b=<2>", "/doc?a=1&amp;b=&lt;2&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // The raw text must be absent from the whole page, the page's own markup included. A row
    // therefore needs text that the template never produces itself; a lone `<` would not do.
    EXPECT_EQ(page.find(c.raw), std::string::npos);
    EXPECT_NE(page.find(c.escaped), std::string::npos);
  }
  // The slash ending "/b/" and the one starting "/p" are joined into one.
  EXPECT_NE(page.find("<code>/b/p</code>"), std::string::npos);
}

// The inputs break at different depths: no JSON at all, an array at the top, `paths` as a number,
// and an operation as a number. Each must still give a page complete to its closing tag, with the
// link to the document in it.
TEST(DocsPageTest, DocumentThatDoesNotParseStillGivesAPage) {
  for (const char* document : {"", "[1]", "{\"paths\":3}", "{\"paths\":{\"/p\":{\"get\":1}}}"}) {
    SCOPED_TRACE(document);
    std::string page = RenderDocsPage(document, "/swagger.json");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_TRUE(page.ends_with("</html>\n"));
    EXPECT_NE(page.find("href=\"/swagger.json\""), std::string::npos);
  }
}

}  // namespace
}  // namespace gw::api
