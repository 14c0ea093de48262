/*
 * Runs common::Url and its helpers against fixed tables of inputs with expected results. Each
 * positive table is a Row array handed to check(), which parses the input, or parses the base and
 * resolves the input against it. It then compares every public field, the serialisation and the
 * origin, and re-parses the serialisation to confirm it reads back unchanged. Refusals are checked
 * separately: each must throw common::Error carrying an exact message. The last tests cover
 * special(), same_origin(), form_encode() and form_decode() with their own small case structs.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/error.h"

namespace common {
namespace {

// The expected values in every table were produced by Node.js 20's URL and URLSearchParams
// classes, which implement the WHATWG URL Standard, and are copied here verbatim.

struct Row {
  // Fed to Url::parse on its own, or to resolve() on the parsed base when base is set.
  const char* input;
  const char* base;  // nullptr: parsed on its own
  // Compared both to text() and to the text of a second parse of text(), so it must be a fixed
  // point of parsing.
  const char* href;
  // Always lower-case in the rows, even for inputs such as "HtTpS:" or "MAILTO:".
  const char* scheme;
  // Kept percent-encoded, e.g. "us er" is expected as "us%20er", not decoded back.
  const char* username;
  const char* password;
  const char* host;  // nullptr: no host at all
  int port;          // -1: none, or the scheme's default
  // With opaque_path set this is the text after the scheme's colon, e.g. "mailto:a b" gives "a b"
  // with the space kept.
  const char* path;
  bool opaque_path;
  const char* query;     // nullptr: absent
  const char* fragment;  // nullptr: absent
  // Compared to origin(); "null" is expected for non-special schemes and for file, and a blob URL
  // takes the origin of the URL inside it.
  const char* origin;
};

// Turns a nullable C string into the optional form of Url's host, query and fragment, so nullptr
// becomes nullopt and "" stays an engaged empty string.
std::optional<std::string> maybe(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// N is deduced from the array reference, so each test passes its local table without a size and
// without decay to a pointer.
template <size_t N>
void check(const Row (&rows)[N]) {
  // Rows are independent: a refused row is reported and the loop moves on to the next one.
  for (const Row& row : rows) {
    // Every EXPECT failure inside this iteration is labelled with the input and base, since the
    // rows share one loop.
    SCOPED_TRACE(std::string("input \"") + row.input + "\" base " + (row.base ? row.base : "none"));
    // Declared outside the try so the comparisons below can use it. This needs Url to be
    // default-constructible and assignable.
    Url url;
    try {
      // The base is parsed before resolving, so an Error from either the base or the input lands
      // in the refusal branch.
      url = row.base ? Url::parse(row.base).resolve(row.input) : Url::parse(row.input);
    } catch (const Error& e) {
      // ADD_FAILURE is non-fatal; the continue skips the field checks, which would only compare a
      // default Url.
      ADD_FAILURE() << "refused: " << e.message();
      continue;
    }
    EXPECT_EQ(url.text(), row.href);
    EXPECT_EQ(url.scheme, row.scheme);
    EXPECT_EQ(url.username, row.username);
    EXPECT_EQ(url.password, row.password);
    EXPECT_EQ(url.host, maybe(row.host));
    // An absent port maps to -1 to match Row. The braces reject a narrowing conversion, so the
    // port's type must convert to int without narrowing.
    EXPECT_EQ(url.port ? int{*url.port} : -1, row.port);
    EXPECT_EQ(url.path, row.path);
    EXPECT_EQ(url.opaque_path, row.opaque_path);
    EXPECT_EQ(url.query, maybe(row.query));
    EXPECT_EQ(url.fragment, maybe(row.fragment));
    EXPECT_EQ(url.origin(), row.origin);
    // The serialisation reads back as the same URL.
    EXPECT_EQ(Url::parse(url.text()).text(), row.href);
  }
}

TEST(UrlTest, SpecialSchemes) {
  // Case folding, default ports, userinfo, empty query and fragment, trimming and tab/newline
  // removal, the percent-encode sets of each component, missing or doubled slashes.
  const Row rows[] = {
      {"HTTP://EXAMPLE.COM/Path", nullptr, "http://example.com/Path", "http", "", "", "example.com", -1,
       "/Path", false, nullptr, nullptr, "http://example.com"},
      {"HtTpS://Example.COM:443/", nullptr, "https://example.com/", "https", "", "", "example.com", -1, "/",
       false, nullptr, nullptr, "https://example.com"},
      {"http://example.com:80/a", nullptr, "http://example.com/a", "http", "", "", "example.com", -1, "/a",
       false, nullptr, nullptr, "http://example.com"},
      {"ws://h:80/", nullptr, "ws://h/", "ws", "", "", "h", -1, "/", false, nullptr, nullptr, "ws://h"},
      {"wss://h:443/chat", nullptr, "wss://h/chat", "wss", "", "", "h", -1, "/chat", false, nullptr, nullptr,
       "wss://h"},
      {"ftp://h:21/f", nullptr, "ftp://h/f", "ftp", "", "", "h", -1, "/f", false, nullptr, nullptr,
       "ftp://h"},
      {"https://h:80/", nullptr, "https://h:80/", "https", "", "", "h", 80, "/", false, nullptr, nullptr,
       "https://h:80"},
      {"http://h:0/", nullptr, "http://h:0/", "http", "", "", "h", 0, "/", false, nullptr, nullptr,
       "http://h:0"},
      {"http://h:00080/", nullptr, "http://h/", "http", "", "", "h", -1, "/", false, nullptr, nullptr,
       "http://h"},
      {"http://h:65535/", nullptr, "http://h:65535/", "http", "", "", "h", 65535, "/", false, nullptr,
       nullptr, "http://h:65535"},
      {"http://h:/x", nullptr, "http://h/x", "http", "", "", "h", -1, "/x", false, nullptr, nullptr,
       "http://h"},
      {"http://user:pa%20ss@h/", nullptr, "http://user:pa%20ss@h/", "http", "user", "pa%20ss", "h", -1, "/",
       false, nullptr, nullptr, "http://h"},
      {"http://us er:p@ss:w@h/", nullptr, "http://us%20er:p%40ss%3Aw@h/", "http", "us%20er", "p%40ss%3Aw",
       "h", -1, "/", false, nullptr, nullptr, "http://h"},
      {"http://:pw@h/", nullptr, "http://:pw@h/", "http", "", "pw", "h", -1, "/", false, nullptr, nullptr,
       "http://h"},
      {"http://user:@h/", nullptr, "http://user@h/", "http", "user", "", "h", -1, "/", false, nullptr,
       nullptr, "http://h"},
      {"http://a@b@c/", nullptr, "http://a%40b@c/", "http", "a%40b", "", "c", -1, "/", false, nullptr,
       nullptr, "http://c"},
      {"http://ué:\"<x>@h:8080/p", nullptr, "http://u%C3%A9:%22%3Cx%3E@h:8080/p", "http", "u%C3%A9",
       "%22%3Cx%3E", "h", 8080, "/p", false, nullptr, nullptr, "http://h:8080"},
      {"http://h", nullptr, "http://h/", "http", "", "", "h", -1, "/", false, nullptr, nullptr, "http://h"},
      {"http://h/?", nullptr, "http://h/?", "http", "", "", "h", -1, "/", false, "", nullptr, "http://h"},
      {"http://h/#", nullptr, "http://h/#", "http", "", "", "h", -1, "/", false, nullptr, "", "http://h"},
      {"http://h/?#", nullptr, "http://h/?#", "http", "", "", "h", -1, "/", false, "", "", "http://h"},
      {"http://h/p?q=1&r=2#frag", nullptr, "http://h/p?q=1&r=2#frag", "http", "", "", "h", -1, "/p", false,
       "q=1&r=2", "frag", "http://h"},
      {"  http://h/a b\t\nc?d\re#f  ", nullptr, "http://h/a%20bc?de#f", "http", "", "", "h", -1, "/a%20bc",
       false, "de", "f", "http://h"},
      {"\x01\x1fhttp://h/\x0b\x1f ", nullptr, "http://h/", "http", "", "", "h", -1, "/", false, nullptr,
       nullptr, "http://h"},
      {"http://h/a\"b<c>d`e{f}g|h^i", nullptr, "http://h/a%22b%3Cc%3Ed%60e%7Bf%7Dg|h^i", "http", "", "", "h",
       -1, "/a%22b%3Cc%3Ed%60e%7Bf%7Dg|h^i", false, nullptr, nullptr, "http://h"},
      {"http://h/?a b\"#c d<e>`", nullptr, "http://h/?a%20b%22#c%20d%3Ce%3E%60", "http", "", "", "h", -1, "/",
       false, "a%20b%22", "c%20d%3Ce%3E%60", "http://h"},
      {"http://h/?'x'", nullptr, "http://h/?%27x%27", "http", "", "", "h", -1, "/", false, "%27x%27", nullptr,
       "http://h"},
      {"http://h/#a b\"<>`{}", nullptr, "http://h/#a%20b%22%3C%3E%60{}", "http", "", "", "h", -1, "/", false,
       nullptr, "a%20b%22%3C%3E%60{}", "http://h"},
      {"http://h/ünï?ü#ü", nullptr, "http://h/%C3%BCn%C3%AF?%C3%BC#%C3%BC", "http", "", "", "h", -1,
       "/%C3%BCn%C3%AF", false, "%C3%BC", "%C3%BC", "http://h"},
      {"http://h/%41%zz%", nullptr, "http://h/%41%zz%", "http", "", "", "h", -1, "/%41%zz%", false, nullptr,
       nullptr, "http://h"},
      {"http:h/p", nullptr, "http://h/p", "http", "", "", "h", -1, "/p", false, nullptr, nullptr, "http://h"},
      {"https:///h/p", nullptr, "https://h/p", "https", "", "", "h", -1, "/p", false, nullptr, nullptr,
       "https://h"},
  };
  // Any failing row is labelled through the SCOPED_TRACE in check().
  check(rows);
}

TEST(UrlTest, Hosts) {
  // IPv4 in every radix and short form, IPv6 compression, IDNA, percent-decoded hosts.
  const Row rows[] = {
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "http", "", "", "127.0.0.1", -1, "/", false, nullptr,
       nullptr, "http://127.0.0.1"},
      {"http://127.1/", nullptr, "http://127.0.0.1/", "http", "", "", "127.0.0.1", -1, "/", false, nullptr,
       nullptr, "http://127.0.0.1"},
      {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/", "http", "", "", "127.0.0.1", -1, "/", false,
       nullptr, nullptr, "http://127.0.0.1"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/", "http", "", "", "127.0.0.1", -1, "/", false,
       nullptr, nullptr, "http://127.0.0.1"},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/", "http", "", "", "1.2.3.4", -1, "/", false, nullptr,
       nullptr, "http://1.2.3.4"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/", "http", "", "", "255.255.255.255", -1, "/",
       false, nullptr, nullptr, "http://255.255.255.255"},
      {"http://0x/", nullptr, "http://0.0.0.0/", "http", "", "", "0.0.0.0", -1, "/", false, nullptr, nullptr,
       "http://0.0.0.0"},
      {"http://%30x7f.1/", nullptr, "http://127.0.0.1/", "http", "", "", "127.0.0.1", -1, "/", false, nullptr,
       nullptr, "http://127.0.0.1"},
      {"http://1.2.3.4x/", nullptr, "http://1.2.3.4x/", "http", "", "", "1.2.3.4x", -1, "/", false, nullptr,
       nullptr, "http://1.2.3.4x"},
      {"http://1.0x100/", nullptr, "http://1.0.1.0/", "http", "", "", "1.0.1.0", -1, "/", false, nullptr,
       nullptr, "http://1.0.1.0"},
      {"http://[::1]/", nullptr, "http://[::1]/", "http", "", "", "[::1]", -1, "/", false, nullptr, nullptr,
       "http://[::1]"},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/", "http", "", "", "[::1]", -1, "/", false,
       nullptr, nullptr, "http://[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/", "http", "", "",
       "[2001:db8::1:0:0:1]", -1, "/", false, nullptr, nullptr, "http://[2001:db8::1:0:0:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/", "http", "", "", "[1:0:0:2::3]", -1, "/",
       false, nullptr, nullptr, "http://[1:0:0:2::3]"},
      {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/", "http", "", "", "[::ffff:c0a8:1]",
       -1, "/", false, nullptr, nullptr, "http://[::ffff:c0a8:1]"},
      {"http://[1:2:3:4:5:6:7:8]:8080/", nullptr, "http://[1:2:3:4:5:6:7:8]:8080/", "http", "", "",
       "[1:2:3:4:5:6:7:8]", 8080, "/", false, nullptr, nullptr, "http://[1:2:3:4:5:6:7:8]:8080"},
      {"http://[::]/", nullptr, "http://[::]/", "http", "", "", "[::]", -1, "/", false, nullptr, nullptr,
       "http://[::]"},
      {"http://[1::]/", nullptr, "http://[1::]/", "http", "", "", "[1::]", -1, "/", false, nullptr, nullptr,
       "http://[1::]"},
      {"http://[0:1:0:1:0:1:0:1]/", nullptr, "http://[0:1:0:1:0:1:0:1]/", "http", "", "", "[0:1:0:1:0:1:0:1]",
       -1, "/", false, nullptr, nullptr, "http://[0:1:0:1:0:1:0:1]"},
      {"http://[1:0:2:3:4:5:6:7]/", nullptr, "http://[1:0:2:3:4:5:6:7]/", "http", "", "", "[1:0:2:3:4:5:6:7]",
       -1, "/", false, nullptr, nullptr, "http://[1:0:2:3:4:5:6:7]"},
      {"foo://[::1]/", nullptr, "foo://[::1]/", "foo", "", "", "[::1]", -1, "/", false, nullptr, nullptr,
       "null"},
      {"http://résumé.example/", nullptr, "http://xn--rsum-bpad.example/", "http", "", "",
       "xn--rsum-bpad.example", -1, "/", false, nullptr, nullptr, "http://xn--rsum-bpad.example"},
      {"http://BÜCHER.de/", nullptr, "http://xn--bcher-kva.de/", "http", "", "", "xn--bcher-kva.de", -1, "/",
       false, nullptr, nullptr, "http://xn--bcher-kva.de"},
      {"http://faß.de/", nullptr, "http://xn--fa-hia.de/", "http", "", "", "xn--fa-hia.de", -1, "/", false,
       nullptr, nullptr, "http://xn--fa-hia.de"},
      {"http://xn--bcher-kva.de/", nullptr, "http://xn--bcher-kva.de/", "http", "", "", "xn--bcher-kva.de",
       -1, "/", false, nullptr, nullptr, "http://xn--bcher-kva.de"},
      {"http://日本.jp/", nullptr, "http://xn--wgv71a.jp/", "http", "", "", "xn--wgv71a.jp", -1, "/", false,
       nullptr, nullptr, "http://xn--wgv71a.jp"},
      {"http://ｅｘａｍｐｌｅ\xef\xbc\x8eｃｏｍ/", nullptr, "http://example.com/", "http", "", "",
       "example.com", -1, "/", false, nullptr, nullptr, "http://example.com"},
      {"http://ex%41mple.com/", nullptr, "http://example.com/", "http", "", "", "example.com", -1, "/", false,
       nullptr, nullptr, "http://example.com"},
      {"http://%C3%BC.de/", nullptr, "http://xn--tda.de/", "http", "", "", "xn--tda.de", -1, "/", false,
       nullptr, nullptr, "http://xn--tda.de"},
      {"http://-ü-.de/", nullptr, "http://xn-----xka.de/", "http", "", "", "xn-----xka.de", -1, "/", false,
       nullptr, nullptr, "http://xn-----xka.de"},
      {"http://ü..de/", nullptr, "http://xn--tda..de/", "http", "", "", "xn--tda..de", -1, "/", false,
       nullptr, nullptr, "http://xn--tda..de"},
      {"http://xn--tda.XN--TDA/", nullptr, "http://xn--tda.xn--tda/", "http", "", "", "xn--tda.xn--tda", -1,
       "/", false, nullptr, nullptr, "http://xn--tda.xn--tda"},
  };
  // Same row checks as the other tables, with the round-trip re-parse included.
  check(rows);
}

// Dot segments are removed in their plain and percent-encoded forms ("%2e", ".%2E"), but "..." is
// an ordinary segment. Leading ".." at the root clamps there, e.g. "/../../x" gives "/x". Empty
// segments such as "//a//b/" survive. Backslashes act as slashes for http but stay literal for
// "foo", and text after '?' is never normalised.
TEST(UrlTest, Paths) {
  const Row rows[] = {
      {"http://h/a/./b/../c", nullptr, "http://h/a/c", "http", "", "", "h", -1, "/a/c", false, nullptr,
       nullptr, "http://h"},
      {"http://h/a/%2e/b/%2E%2e/c", nullptr, "http://h/a/c", "http", "", "", "h", -1, "/a/c", false, nullptr,
       nullptr, "http://h"},
      {"http://h/a/..", nullptr, "http://h/", "http", "", "", "h", -1, "/", false, nullptr, nullptr,
       "http://h"},
      {"http://h/a/.", nullptr, "http://h/a/", "http", "", "", "h", -1, "/a/", false, nullptr, nullptr,
       "http://h"},
      {"http://h/../../x", nullptr, "http://h/x", "http", "", "", "h", -1, "/x", false, nullptr, nullptr,
       "http://h"},
      {"http://h/a/.%2E/b", nullptr, "http://h/b", "http", "", "", "h", -1, "/b", false, nullptr, nullptr,
       "http://h"},
      {"http://h/a/...", nullptr, "http://h/a/...", "http", "", "", "h", -1, "/a/...", false, nullptr,
       nullptr, "http://h"},
      {"http://h//a//b/", nullptr, "http://h//a//b/", "http", "", "", "h", -1, "//a//b/", false, nullptr,
       nullptr, "http://h"},
      {"http://h/a?b/../c", nullptr, "http://h/a?b/../c", "http", "", "", "h", -1, "/a", false, "b/../c",
       nullptr, "http://h"},
      {"http://h\\a\\b\\..\\c", nullptr, "http://h/a/c", "http", "", "", "h", -1, "/a/c", false, nullptr,
       nullptr, "http://h"},
      {"http:\\\\h\\p", nullptr, "http://h/p", "http", "", "", "h", -1, "/p", false, nullptr, nullptr,
       "http://h"},
      {"foo://h/a\\b", nullptr, "foo://h/a\\b", "foo", "", "", "h", -1, "/a\\b", false, nullptr, nullptr,
       "null"},
  };
  // Every row here is parsed without a base.
  check(rows);
}

// In "web+demo:/.//not-a-host/" the path starts with "//" but there is no host. The href keeps the
// "/." prefix so that re-parsing in check() does not read "not-a-host" as an authority. An opaque
// host keeps its case ("Host") but percent-encodes non-ASCII, e.g. "ü" becomes "%C3%BC", while a
// stray '%' in "a%b" is left alone.
TEST(UrlTest, NonSpecialSchemes) {
  // Opaque paths, opaque hosts that keep their case, empty hosts, no host.
  const Row rows[] = {
      {"mailto:User@Example.COM", nullptr, "mailto:User@Example.COM", "mailto", "", "", nullptr, -1,
       "User@Example.COM", true, nullptr, nullptr, "null"},
      {"mailto:a b", nullptr, "mailto:a b", "mailto", "", "", nullptr, -1, "a b", true, nullptr, nullptr,
       "null"},
      {"MAILTO:x?subject=hi there#f", nullptr, "mailto:x?subject=hi%20there#f", "mailto", "", "", nullptr, -1,
       "x", true, "subject=hi%20there", "f", "null"},
      {"foo://host/p", nullptr, "foo://host/p", "foo", "", "", "host", -1, "/p", false, nullptr, nullptr,
       "null"},
      {"foo://Host:99/p/../q", nullptr, "foo://Host:99/q", "foo", "", "", "Host", 99, "/q", false, nullptr,
       nullptr, "null"},
      {"foo://", nullptr, "foo://", "foo", "", "", "", -1, "", false, nullptr, nullptr, "null"},
      {"foo:///x", nullptr, "foo:///x", "foo", "", "", "", -1, "/x", false, nullptr, nullptr, "null"},
      {"foo:/a/b", nullptr, "foo:/a/b", "foo", "", "", nullptr, -1, "/a/b", false, nullptr, nullptr, "null"},
      {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/", "web+demo", "", "", nullptr, -1,
       "//not-a-host/", false, nullptr, nullptr, "null"},
      {"foo:", nullptr, "foo:", "foo", "", "", nullptr, -1, "", true, nullptr, nullptr, "null"},
      {"foo://u:p@h:1/", nullptr, "foo://u:p@h:1/", "foo", "u", "p", "h", 1, "/", false, nullptr, nullptr,
       "null"},
      {"foo://h?q'", nullptr, "foo://h?q'", "foo", "", "", "h", -1, "", false, "q'", nullptr, "null"},
      {"blob:https://a.com/x", nullptr, "blob:https://a.com/x", "blob", "", "", nullptr, -1,
       "https://a.com/x", true, nullptr, nullptr, "https://a.com"},
      {"foo:%zz\x01é", nullptr, "foo:%zz%01%C3%A9", "foo", "", "", nullptr, -1, "%zz%01%C3%A9", true, nullptr,
       nullptr, "null"},
      {"foo://a%b/", nullptr, "foo://a%b/", "foo", "", "", "a%b", -1, "/", false, nullptr, nullptr, "null"},
      {"foo://ü/", nullptr, "foo://%C3%BC/", "foo", "", "", "%C3%BC", -1, "/", false, nullptr, nullptr,
       "null"},
      {"foo://h/a/./b/../c", nullptr, "foo://h/a/c", "foo", "", "", "h", -1, "/a/c", false, nullptr, nullptr,
       "null"},
  };
  // The round-trip re-parse in check() also covers the "/." prefix row above.
  check(rows);
}

TEST(UrlTest, FileScheme) {
  const Row rows[] = {
      {"file:///C:/x/../..", nullptr, "file:///C:/", "file", "", "", "", -1, "/C:/", false, nullptr, nullptr,
       "null"},
      {"file://localhost/etc/passwd", nullptr, "file:///etc/passwd", "file", "", "", "", -1, "/etc/passwd",
       false, nullptr, nullptr, "null"},
      {"FILE:///tmp/a b", nullptr, "file:///tmp/a%20b", "file", "", "", "", -1, "/tmp/a%20b", false, nullptr,
       nullptr, "null"},
      {"file:c:\\x", nullptr, "file:///c:/x", "file", "", "", "", -1, "/c:/x", false, nullptr, nullptr,
       "null"},
      {"file://host/share", nullptr, "file://host/share", "file", "", "", "host", -1, "/share", false,
       nullptr, nullptr, "null"},
      {"file:///a/./b/../c", nullptr, "file:///a/c", "file", "", "", "", -1, "/a/c", false, nullptr, nullptr,
       "null"},
  };
  // Same field and round-trip checks as the other tables.
  check(rows);
}

// A path reference replaces the base's last segment, and ".." beyond the root clamps there. An
// empty reference keeps the base query but drops its fragment. "https:x" against an https base is
// relative, while "http:x" against it reads "x" as a host. In file URLs "/g" keeps the drive "C:",
// and "D|/x" becomes "/D:/x".
TEST(UrlTest, RelativeReferences) {
  const Row rows[] = {
      {"api/device/me", "https://example.com/", "https://example.com/api/device/me", "https", "", "",
       "example.com", -1, "/api/device/me", false, nullptr, nullptr, "https://example.com"},
      {"//other/x", "https://example.com/", "https://other/x", "https", "", "", "other", -1, "/x", false,
       nullptr, nullptr, "https://other"},
      {"../a", "https://example.com/", "https://example.com/a", "https", "", "", "example.com", -1, "/a",
       false, nullptr, nullptr, "https://example.com"},
      {"http://abs/", "https://example.com/", "http://abs/", "http", "", "", "abs", -1, "/", false, nullptr,
       nullptr, "http://abs"},
      {"https:x", "https://example.com/", "https://example.com/x", "https", "", "", "example.com", -1, "/x",
       false, nullptr, nullptr, "https://example.com"},
      {"http:x", "https://example.com/", "http://x/", "http", "", "", "x", -1, "/", false, nullptr, nullptr,
       "http://x"},
      {"\\\\other\\y", "https://example.com/", "https://other/y", "https", "", "", "other", -1, "/y", false,
       nullptr, nullptr, "https://other"},
      {"d", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://u:p@example.com:8443/a/b/d", "https", "u",
       "p", "example.com", 8443, "/a/b/d", false, nullptr, nullptr, "https://example.com:8443"},
      {"../d", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://u:p@example.com:8443/a/d", "https", "u",
       "p", "example.com", 8443, "/a/d", false, nullptr, nullptr, "https://example.com:8443"},
      {"../../../../d", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://u:p@example.com:8443/d", "https",
       "u", "p", "example.com", 8443, "/d", false, nullptr, nullptr, "https://example.com:8443"},
      {".", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://u:p@example.com:8443/a/b/", "https", "u",
       "p", "example.com", 8443, "/a/b/", false, nullptr, nullptr, "https://example.com:8443"},
      {"?", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://u:p@example.com:8443/a/b/c?", "https", "u",
       "p", "example.com", 8443, "/a/b/c", false, "", nullptr, "https://example.com:8443"},
      {"#", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://u:p@example.com:8443/a/b/c?x=1#", "https",
       "u", "p", "example.com", 8443, "/a/b/c", false, "x=1", "", "https://example.com:8443"},
      {"", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://u:p@example.com:8443/a/b/c?x=1", "https", "u",
       "p", "example.com", 8443, "/a/b/c", false, "x=1", nullptr, "https://example.com:8443"},
      {"//h2", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://h2/", "https", "", "", "h2", -1, "/",
       false, nullptr, nullptr, "https://h2"},
      {"/d?e#f", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://u:p@example.com:8443/d?e#f", "https",
       "u", "p", "example.com", 8443, "/d", false, "e", "f", "https://example.com:8443"},
      {"g/../h", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://u:p@example.com:8443/a/b/h", "https",
       "u", "p", "example.com", 8443, "/a/b/h", false, nullptr, nullptr, "https://example.com:8443"},
      {"  \tg\n ", "https://u:p@example.com:8443/a/b/c?x=1#y", "https://u:p@example.com:8443/a/b/g", "https",
       "u", "p", "example.com", 8443, "/a/b/g", false, nullptr, nullptr, "https://example.com:8443"},
      {"c", "foo://host/a/b", "foo://host/a/c", "foo", "", "", "host", -1, "/a/c", false, nullptr, nullptr,
       "null"},
      {"../c", "foo://host/a/b", "foo://host/c", "foo", "", "", "host", -1, "/c", false, nullptr, nullptr,
       "null"},
      {"//x/y", "foo://host/a/b", "foo://x/y", "foo", "", "", "x", -1, "/y", false, nullptr, nullptr, "null"},
      {"?q", "foo://host/a/b", "foo://host/a/b?q", "foo", "", "", "host", -1, "/a/b", false, "q", nullptr,
       "null"},
      {"c", "foo:/a/b", "foo:/a/c", "foo", "", "", nullptr, -1, "/a/c", false, nullptr, nullptr, "null"},
      {"#frag", "mailto:x?y", "mailto:x?y#frag", "mailto", "", "", nullptr, -1, "x", true, "y", "frag",
       "null"},
      {"g", "file:///C:/dir/f", "file:///C:/dir/g", "file", "", "", "", -1, "/C:/dir/g", false, nullptr,
       nullptr, "null"},
      {"/g", "file:///C:/dir/f", "file:///C:/g", "file", "", "", "", -1, "/C:/g", false, nullptr, nullptr,
       "null"},
      {"..", "file:///C:/dir/f", "file:///C:/", "file", "", "", "", -1, "/C:/", false, nullptr, nullptr,
       "null"},
      {"D|/x", "file:///C:/dir/f", "file:///D:/x", "file", "", "", "", -1, "/D:/x", false, nullptr, nullptr,
       "null"},
  };
  // Each row resolves its input against its own base.
  check(rows);
}

// Each row must be refused with an Error whose message() equals reason exactly, so rewording a
// message breaks this test. "4294967296" is one past the 32-bit maximum that "4294967295" in Hosts
// accepts. "foo.0x" ends in a numeric part, so it is read as IPv4 and fails rather than being
// taken as a domain.
TEST(UrlTest, FailuresNameTheirReason) {
  struct Failure {
    // Used with base the same way check() uses a Row's input and base.
    const char* input;
    const char* base;
    // Compared verbatim against Error::message().
    const char* reason;
  };
  const Failure rows[] = {
      {"", nullptr, "relative URL without a base"},
      {"api/x", nullptr, "relative URL without a base"},
      {"y", "mailto:x", "relative URL against a base with an opaque path"},
      {"http://h:65536/", nullptr, "invalid port"},
      {"http://h:8x/", nullptr, "invalid port"},
      {"foo://h:99999/", nullptr, "invalid port"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[::1]x/", nullptr, "invalid IPv6 address"},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", nullptr, "invalid IPv6 address"},
      {"http://[:1]/", nullptr, "invalid IPv6 address"},
      {"http://[::1.2.3]/", nullptr, "invalid IPv6 address"},
      {"http://[::01.2.3.4]/", nullptr, "invalid IPv6 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://4294967296/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"http://256.1/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.09/", nullptr, "invalid IPv4 address"},
      {"http://foo.0x/", nullptr, "invalid IPv4 address"},
      {"http://a<b/", nullptr, "invalid domain character"},
      {"http://a%20b/", nullptr, "invalid domain character"},
      {"http://a%2Fb/", nullptr, "invalid domain character"},
      {"http://a%b/", nullptr, "invalid domain character"},
      {"http://a\x7f"
       "b/",
       nullptr, "invalid domain character"},
      {"foo://a<b/", nullptr, "invalid host character"},
      {"foo://a b/", nullptr, "invalid host character"},
      {"http://xn--a.com/", nullptr, "invalid domain"},
      {"http://%C2%AD/", nullptr, "invalid domain"},
      {"http://a\xe2\x80\x8d"
       "b.com/",
       nullptr, "invalid domain"},
      {"http://", nullptr, "empty host"},
      {"http://user@/", nullptr, "empty host"},
      {"http://:80/", nullptr, "empty host"},
  };
  // Unlike check(), no SCOPED_TRACE is used; each assertion streams the input itself.
  for (const Failure& row : rows) {
    try {
      // If parse or resolve returns without throwing, the next line reports the unexpected success
      // with the URL it produced.
      Url url = row.base ? Url::parse(row.base).resolve(row.input) : Url::parse(row.input);
      ADD_FAILURE() << "\"" << row.input << "\" parsed as " << url.text();
    } catch (const Error& e) {
      // An exception other than common::Error is not caught here and escapes the test.
      EXPECT_EQ(e.message(), row.reason) << row.input;
    }
  }
}

// The prefix match is not enough: "httpx" is not special, and a blob wrapping https is not special
// either.
TEST(UrlTest, SpecialIsTheSixSchemes) {
  for (const char* text : {"http://h/", "https://h/", "ws://h/", "wss://h/", "ftp://h/", "file:///x"})
    EXPECT_TRUE(Url::parse(text).special()) << text;
  for (const char* text : {"httpx://h/", "blob:https://h/", "mailto:x", "foo://h/", "data:,x"})
    EXPECT_FALSE(Url::parse(text).special()) << text;
}

// Host case is folded and an explicit default port equals none, so the first pair matches. Scheme,
// port or subdomain differences do not match. A blob matches the origin of the URL it wraps.
// mailto and file URLs have "null" origins, and these never compare equal, even for identical
// text.
TEST(UrlTest, SameOrigin) {
  struct Pair {
    const char* a;
    const char* b;
    // Expected result of same_origin on the two parsed URLs.
    bool same;
  };
  const Pair rows[] = {
      {"https://a.com/x", "https://A.com:443/y?z", true},
      {"https://a.com/", "http://a.com/", false},
      {"https://a.com/", "https://a.com:8443/", false},
      {"https://a.com/", "https://b.a.com/", false},
      {"blob:https://a.com/x", "https://a.com/", true},
      {"mailto:x", "mailto:x", false},
      {"file:///x", "file:///x", false},
  };
  for (const Pair& row : rows)
    EXPECT_EQ(same_origin(Url::parse(row.a), Url::parse(row.b)), row.same) << row.a << " " << row.b;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A space becomes '+' and '&' becomes "%26". Of the punctuation in the second case, only '*', '-',
// '.' and '_' pass through, while '~', '!', '\'', '(' and ')' are escaped. An empty pair list
// gives "", while one empty pair gives "=".
TEST(UrlTest, FormEncode) {
  struct Case {
    Pairs pairs;
    const char* text;
  };
  // Each case names the pairs in order, and the encoded text keeps that order, joined by '&'.
  const Case rows[] = {
      {{{"a b", "c&d"}}, "a+b=c%26d"},
      {{{"ü", "*-._~!'()"}}, "%C3%BC=*-._%7E%21%27%28%29"},
      {{{"", ""}}, "="},
      {{{"x", "1+1=2"}, {"y", "/?#%"}}, "x=1%2B1%3D2&y=%2F%3F%23%25"},
      {{{"k", "日\n\x01"}}, "k=%E6%97%A5%0A%01"},
      {{}, ""},
  };
  // form_encode gets the whole pair vector at once, including the empty one.
  for (const Case& row : rows) EXPECT_EQ(form_encode(row.pairs), row.text);
}

// '+' decodes to a space but "%2B" to a literal '+', as "%C3%A9=%2B+" gives "+ ". Malformed
// escapes such as "%zz" and a trailing "%4" are kept as written. Empty pieces between '&' are
// skipped, a piece without '=' gets an empty value, and only the first '=' splits, so "a=b=c"
// gives value "b=c".
TEST(UrlTest, FormDecode) {
  // Ill-formed UTF-8 after decoding becomes U+FFFD.
  struct Case {
    const char* text;
    // The expected pairs in input order, compared with == against form_decode's result.
    Pairs pairs;
  };
  const Case rows[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=%zz%41%4", {{"a", "%zzA%4"}}},
      {"&&a&=b&c=", {{"a", ""}, {"", "b"}, {"c", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"%FF=%E2%82", {{"\xef\xbf\xbd", "\xef\xbf\xbd"}}},
      {"%C3%A9=%2B+", {{"é", "+ "}}},
      {"", {}},
  };
  // Streaming the text labels any mismatch with the input that produced it.
  for (const Case& row : rows) EXPECT_EQ(form_decode(row.text), row.pairs) << row.text;
}

}  // namespace
}  // namespace common
