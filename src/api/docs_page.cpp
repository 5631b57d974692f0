#include "api/docs_page.h"

namespace gw::api {
namespace {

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

}  // namespace

std::string RenderDocsPage(std::string_view title, std::string_view spec_url) {
  std::string page;
  page += "<!DOCTYPE html>\n<html>\n  <head>\n    <title>";
  page += EscapeHTML(title);
  page += "</title>\n";
  page += "    <meta charset=\"utf-8\"/>\n";
  page += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "    <link href=\"https://fonts.googleapis.com/css?family=Montserrat:300,400,700|"
          "Roboto:300,400,700\" rel=\"stylesheet\">\n";
  page += "    <style>\n      body {\n        margin: 0;\n        padding: 0;\n      }\n    </style>\n";
  page += "  </head>\n  <body>\n    <redoc spec-url='";
  page += EscapeHTML(spec_url);
  page += "'></redoc>\n";
  page += "    <script src=\"https://cdn.jsdelivr.net/npm/redoc/bundles/redoc.standalone.js\"> "
          "</script>\n";
  page += "  </body>\n</html>\n";
  return page;
}

}  // namespace gw::api
