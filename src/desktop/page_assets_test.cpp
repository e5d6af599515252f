/*
 * Checks the text work done on the setup page before it is served: where the policy and scripts go
 * in, how the build line is filled, and which type each path gets. Each test runs a table of
 * cases, with the case's name or path traced so that a failure tells which one it was.
 */
#include "desktop/page_assets.hpp"

#include <gtest/gtest.h>

namespace pellora::desktop {
namespace {

// Spelled out here instead of being put together from the header's constants, so a changed policy,
// script path or order fails the cases below.
const std::string kHead =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; img-src 'self' "
    "data:; style-src 'self' 'unsafe-inline'; script-src 'self'\">"
    "<script src=\"/qwebchannel.js\"></script><script src=\"/bridge.js\"></script>";

// The cases step down through the fallbacks: after the head tag, else after html, else after the
// doctype, else at the very start. In the unterminated case the head tag has no closing bracket
// and does not count, so the additions follow <html> at offset 6.
TEST(PageAssetsTest, ShellHeadGoesBeforeAnythingThePageLoads) {
  struct Case {
    const char* name;
    std::string html;
    std::string served;
  };
  const Case cases[] = {
      {"plain head", "<!doctype html><html><head><script src=\"app.js\"></script></head></html>",
       "<!doctype html><html><head>" + kHead + "<script src=\"app.js\"></script></head></html>"},
      {"head with attributes in capitals", "<HTML><HEAD lang=\"en\"><title>x</title></HEAD>",
       "<HTML><HEAD lang=\"en\">" + kHead + "<title>x</title></HEAD>"},
      {"a header element is not the head", "<html lang=en><body><header>h</header></body>",
       "<html lang=en>" + kHead + "<body><header>h</header></body>"},
      {"doctype only", "<!DOCTYPE html>\n<title>x</title>",
       "<!DOCTYPE html>" + kHead + "\n<title>x</title>"},
      {"bare fragment", "<p>hi</p>", kHead + "<p>hi</p>"},
      {"empty page", "", kHead},
      {"unterminated head tag", "<html><head", "<html>" + kHead + "<head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_shell_head(c.html), c.served);
  }
}

// The text goes in after the bracket that closes the tag, so attributes behind the id stay whole.
// Without the element or that bracket the page comes back unchanged.
TEST(PageAssetsTest, BuildLineNamesTheVersion) {
  struct Case {
    const char* name;
    std::string html;
    std::string served;
  };
  const Case cases[] = {
      {"the footer's line", "<footer>F</footer><p id=\"appVersion\" class=\"v\"></p></main>",
       "<footer>F</footer><p id=\"appVersion\" class=\"v\">Pellora 0.2.0+68.1a2b3c4</p></main>"},
      {"no such element", "<footer>F</footer>", "<footer>F</footer>"},
      {"unterminated tag", "<p id=\"appVersion\"", "<p id=\"appVersion\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_build_line(c.html, "0.2.0+68.1a2b3c4"), c.served);
  }
}

// Capitals in the extension match too, while "/js" has no dot and falls through to the general
// binary type.
TEST(PageAssetsTest, ContentTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html;charset=utf-8"},
      {"/app.js", "text/javascript;charset=utf-8"},
      {"/styles.css", "text/css;charset=utf-8"},
      {"/icon.PNG", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/notes", "application/octet-stream"},
      {"/js", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type(c.path), c.type);
  }
}

}  // namespace
}  // namespace pellora::desktop
