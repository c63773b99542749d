// The file routes over a real listener: the upload reader's limits and
// form rules, the saved upload's answer (audio and video ingested against
// the media stand-in and the system's ffmpeg), the file server's headers,
// ranges and conditional answers, the desktop window's media windows, and
// the viewer's refusals.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/files.h"
#include "api/middleware.h"
#include "api/raw_http.h"
#include "api/routes_fixture.h"
#include "base/syserr.h"
#include "core/core.h"
#include "core/errors.h"
#include "fakes/media/media.h"
#include "media/media.h"

namespace orim::api::testing {
namespace {

// The complete 413 body. The form-limit table and both cap checks in BodyCaps compare against it,
// so a change in the wording or in the limit it names has to be made here once.
const char kTooLarge[] = R"j({"detail":"file too large (max 25 MB)"})j";

// Creates the parent folders first, because an ofstream does not make them and "notes/.x/file"
// would otherwise leave nothing on disk. Binary mode keeps the bytes as given, and an existing
// file is replaced, not appended to.
void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Gives each test one fresh task, whose ID forms the upload URL and the folder below TasksRoot
// where that test's uploads land.
class FilesRoutesTest : public RoutesTest {
 public:
  // The base SetUp has to run first, since the store and context used here belong to it. The
  // ASSERT stops before a failed result is dereferenced for its ID.
  void SetUp() override {
    RoutesTest::SetUp();
    store::NewTask nt;
    nt.Prompt = "p";
    nt.Title = "t";
    auto t = st_->AddTask(ctx_, nt);
    ASSERT_TRUE(t) << t.error().What();
    task_ = t->ID;
  }
  // Takes the headers by value and adds the form's Content-Type to that copy, so even a call with
  // an empty list sends a multipart request. A test that wants another media type has to call Do
  // itself.
  CurlAnswer Upload(const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back(kFormType);
    return Do("POST", "/api/tasks/" + std::to_string(task_) + "/files", body, headers);
  }
  // Joins a relative name to the configured home folder. The result is absolute, which the viewer
  // routes require, and the tests put it into query strings as it is, so names used there should
  // need no URL escaping.
  std::string Home(const std::string& rel) { return cfg_.HomeDir + "/" + rel; }

  // The task made in SetUp; 0 until then.
  int64_t task_ = 0;
};

TEST_F(FilesRoutesTest, UploadLimitsAndFormRules) {
  // A successful answer starts with the saved path, which differs from run to run, so a 200 is
  // checked by this prefix alone.
  const std::string ok = R"({"path":")";
  // The part must be named "file" for the route to accept it; the second argument is the filename
  // sent along. An empty filename still differs from nullopt, which makes the part a text field.
  auto file = [](std::string data, std::string name = "a.bin") { return FormPart{"file", name, std::move(data)}; };
  // Ten text fields, f0 to f9, sit exactly on the limit. Adding a file keeps the form valid, so
  // files are not counted as fields, while an eleventh text field breaks it. That last form has no
  // file either, yet it answers 400 and not 422: the count is judged before the missing file.
  std::vector<FormPart> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"f" + std::to_string(i), std::nullopt, "v"});
  std::vector<FormPart> ten_and_file = ten;
  ten_and_file.push_back(file("x"));
  std::vector<FormPart> eleven = ten;
  eleven.push_back({"g", std::nullopt, "v"});
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // the whole body, or its start when it is ok
  } cases[] = {
      {"the largest file", Form({file(std::string(kUploadFile, 'a'))}), 200, ok},
      {"one byte more", Form({file(std::string(kUploadFile + 1, 'a'))}), 413,
       kTooLarge},
      {"no closing delimiter", Form({file("abc")}, false), 400, R"({"detail":"There was an error parsing the body"})"},
      {"cut inside a part", std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; "
                                                            "filename=\"a\"\r\n\r\nabc",
       400, R"({"detail":"There was an error parsing the body"})"},
      {"not a form at all", "hello", 400, R"({"detail":"There was an error parsing the body"})"},
      {"the delimiter alone", std::string("--") + kBoundary + "--\r\n", 422,
       R"({"detail":"multipart field 'file' required"})"},
      {"a second file under another name", Form({file("a"), FormPart{"other", "b.txt", "b"}}), 400,
       R"({"detail":"Too many files. Maximum number of files is 1."})"},
      {"ten fields and the file", Form(ten_and_file), 200, ok},
      {"an eleventh field", Form(eleven), 400, R"({"detail":"Too many fields. Maximum number of fields is 10."})"},
      {"a text field replaces the file", Form({file("abc"), FormPart{"file", std::nullopt, "text"}}), 422,
       R"({"detail":"multipart field 'file' required"})"},
      {"another file name only", Form({FormPart{"doc", "a.txt", "abc"}}), 422,
       R"({"detail":"multipart field 'file' required"})"},
      {"an empty filename is a file", Form({file("abc", "")}), 200, ok},
  };
  // All cases upload to the same task, so what one accepted case saves is still there for the
  // next. "a.bin" is accepted twice in this loop, and the second time must succeed as well.
  for (const Case& c : cases) {
    auto a = Upload(c.body);
    // The answer is cut to 200 characters in failure messages to keep the test log readable.
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_TRUE(a.body.starts_with(c.want)) << c.name << ": " << a.body.substr(0, 200);
    } else {
      EXPECT_EQ(a.body, c.want) << c.name;
    }
  }
  // The empty filename was saved as "file".
  EXPECT_TRUE(std::filesystem::exists(cfg_.TasksRoot + "/" + std::to_string(task_) + "/file"));

  // Another media type has no file part.
  auto json_body = Do("POST", "/api/tasks/" + std::to_string(task_) + "/files", R"({"file": 1})");
  EXPECT_EQ(json_body.body, R"({"detail":"multipart field 'file' required"})");
  // The empty list still sends the form type, as Upload adds it. This is the third accepted
  // "a.bin" for the task, and a repeated name is no error.
  EXPECT_EQ(Upload(Form({file("a")}), {}).status, 200);
  // A well-formed ID without a task is answered as not found, whereas "x" on the next line cannot
  // be read as a number and fails as a bad parameter with 422.
  EXPECT_EQ(Do("POST", "/api/tasks/999/files", Form({file("a")}), {kFormType}).body, R"({"detail":"not found"})");
  EXPECT_EQ(Do("POST", "/api/tasks/x/files", Form({file("a")}), {kFormType}).status, 422);
}

// The cap on the whole request body is enforced in two places, from the announced length and again
// while reading. Raw requests are used so that the test controls the framing headers itself.
TEST_F(FilesRoutesTest, BodyCaps) {
  const std::string target = "/api/tasks/" + std::to_string(task_) + "/files";
  // Ends after a complete header line but without the blank line that closes the headers, so each
  // request below can append its own framing headers and then end the block.
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kFormType + "\r\n";
  // Announced too large: answered before any of the body is sent.
  std::string a = Raw(port_, head + "Content-Length: 26279937\r\nConnection: close\r\n\r\n");
  // No body byte was sent, so an answer at all shows the refusal came from Content-Length. The
  // number announced is 25 MiB (26214400) plus 65537 bytes.
  EXPECT_TRUE(a.starts_with("HTTP/1.1 413 ")) << a;
  EXPECT_TRUE(a.ends_with(kTooLarge)) << a;
  // Without a length the same body fails while it is read: a text field
  // of which only the first MiB is kept, so only the body cap stops it.
  const std::string big = Form({FormPart{"note", std::nullopt, std::string(kUploadBody, 'n')}});
  // The field's value alone is kUploadBody bytes long, so the delimiters and part headers around
  // it push the whole form past that size. Chunked framing announces no total, which leaves the
  // count taken while reading as the check that must trip.
  a = Raw(port_, head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + Chunked(big));
  EXPECT_TRUE(a.starts_with("HTTP/1.1 413 ")) << a.substr(0, 300);
  EXPECT_TRUE(a.ends_with(kTooLarge)) << a.substr(0, 300);
}

TEST_F(FilesRoutesTest, UploadAnswers) {
  fakes::MediaFake fake;
  fakes::MediaReply said;
  said.body = R"({"text":"salaam","language":"fa"})";
  // One reply is scripted because one transcription is expected; the count at the end of the test
  // checks that.
  fake.Script(fakes::MediaFake::kTranscribe, {said});
  std::shared_ptr<media::Client> mc = media::New(reg_.get(), [&fake] { return fake.URL(); });
  mc->Token = [](const base::Context&) -> Result<std::string> { return std::string("tok"); };
  mc->SignedIn = [](const base::Context&) { return true; };
  mc->Logf = [](std::string_view) {};
  Stop();
  Rebuild([mc](core::Deps& d) { d.Clients.Media = core::MediaOf(mc); });
  Serve(cfg_, true);

  // The answers are compared as text, so the folder is brought to its normal form here; a doubled
  // slash or a "." in TasksRoot would otherwise fail the comparison.
  const std::string dir = (std::filesystem::path(cfg_.TasksRoot) / std::to_string(task_)).lexically_normal();
  // The kind field says "voice", but a PDF must still get the plain answer without media keys.
  // "%PDF-1.4 x" is 10 bytes, the size expected below.
  auto pdf = Upload(Form({FormPart{"file", "report.pdf", "%PDF-1.4 x"}, FormPart{"kind", std::nullopt, "voice"}}));
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.body, R"({"path":")" + dir + R"(/report.pdf","name":"report.pdf","size":10,"entry":"- `)" + dir +
                          R"(/report.pdf`"})");
  // The same name again is made unique.
  auto again = Upload(Form({FormPart{"file", "report.pdf", "%PDF-1.4 y"}}));
  EXPECT_EQ(JSON(again)["name"].Str(), "report-1.pdf");

  // The recordings are made in a folder of this test's own: another run of
  // the suite may be making its own at the same moment.
  store::testing::TempDir made;
  const std::string ogg_path = made.File("voice.ogg"), mp4_path = made.File("video.mp4");
  // Success is exit status 0. The output path goes into the shell command unquoted, so it must
  // contain no spaces or shell characters.
  auto ffmpeg = [](const std::string& args, const std::string& out) {
    return std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi " + args + " " + out).c_str()) == 0;
  };
  // Makes one second of tone as Opus, and one second of 64x64 video at 5 frames a second. The
  // video has no audio track, which the no_audio check below depends on.
  if (!ffmpeg("-i sine=frequency=440:duration=1 -c:a libopus", ogg_path) ||
      !ffmpeg("-i testsrc=size=64x64:rate=5 -t 1 -pix_fmt yuv420p", mp4_path)) {
    // The skip comes after the PDF checks, so those have run even on a machine without a usable
    // ffmpeg.
    GTEST_SKIP() << "ffmpeg cannot make the media files";
  }
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    // istreambuf_iterator reads raw characters. istream_iterator would skip whitespace bytes and
    // damage the recording.
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string ogg = slurp(ogg_path), mp4 = slurp(mp4_path);

  auto voice = Upload(Form({FormPart{"kind", std::nullopt, "voice"}, FormPart{"file", "note.ogg", ogg}}));
  ASSERT_EQ(voice.status, 200) << voice.body;
  const json::Value v = JSON(voice);
  // Compares the key order as well as the names, so a new or moved key in the answer fails here.
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"path", "name", "size", "mime", "kind", "duration", "transcript",
                                                "language", "entry"}))
      << voice.body;
  EXPECT_EQ(v["kind"].Str(), "voice");
  EXPECT_EQ(v["mime"].Str(), "audio/ogg");
  EXPECT_EQ(v["transcript"].Str(), "salaam");
  // Unlike the PDF's entry, which ends at the closing backtick, a recording's entry goes on in
  // parentheses. Just the start is checked, as the rest depends on the encoded file.
  EXPECT_TRUE(v["entry"].Str().starts_with("- `" + dir + "/note.ogg` (")) << voice.body;

  // The same "voice" kind is sent with a video, and the answer must say "video": what the file is
  // outranks what the form claims. A missing audio track is reported as a code inside a 200, since
  // the file itself was saved.
  auto video = Upload(Form({FormPart{"kind", std::nullopt, "voice"}, FormPart{"file", "clip.mp4", mp4}}));
  ASSERT_EQ(video.status, 200) << video.body;
  const json::Value m = JSON(video);
  EXPECT_EQ(m["kind"].Str(), "video") << video.body;
  EXPECT_EQ(m["mime"].Str(), "video/mp4");
  EXPECT_EQ(m["code"].Str(), "no_audio") << video.body;
  EXPECT_EQ(fake.Log(fakes::MediaFake::kTranscribe).size(), 1u);  // the silent video was not sent
}

// Calls the header helpers directly, without a listener, so that edge cases such as a 1e16
// timestamp need no real file.
TEST(ServeFile, DispositionETagAndWindows) {
  struct D {
    const char* mime;
    const char* name;
    const char* want;
  } ds[] = {
      {"application/pdf", "report.pdf", R"(attachment; filename="report.pdf")"},
      {"image/png", "a b.png", "inline; filename*=utf-8''a%20b.png"},
      {"application/pdf", "résumé.pdf", "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf"},
      {"image/svg+xml", "a.svg", R"(attachment; filename="a.svg")"},
      {"text/html", "a.html", R"(attachment; filename="a.html")"},
      {"image/png; x=1", "a.png", R"(attachment; filename="a.png")"},
      {"video/quicktime", "a~_-/.mov", R"(inline; filename="a~_-/.mov")"},
      {"audio/ogg", "\"q\".ogg", "inline; filename*=utf-8''%22q%22.ogg"},
  };
  // Plain raster images, audio and video are shown inline, while PDF, HTML, SVG and a type
  // carrying parameters become attachments. A name is quoted as it stands while its characters
  // need no escaping; otherwise the whole name is sent as percent-encoded UTF-8, so "é" turns into
  // %C3%A9 and a space into %20.
  for (const D& d : ds) EXPECT_EQ(Disposition(d.mime, d.name), d.want) << d.name;
  // MD5 of "1700000000.5-10" and of "1e+16-0".
  EXPECT_EQ(fileETag(1700000000.5, 10), "\"0995d5633cbbbc8b428a94d3e4f8ab0d\"");
  // The tag hashes the time as text, so the way a double is printed is part of the result: 1e16
  // has to come out in exponent form or the hash differs.
  EXPECT_EQ(fileETag(1e16, 0), "\"b10a3e6222267456486797c7207a2d6b\"");

  // An open range is cut to 4 MiB, 4194304 bytes. From 100 the last byte is 100 + 4194304 - 1 =
  // 4194403. With a size of 4 MiB + 2, starting at 1 leaves 4194305 bytes, one too many, so it is
  // cut; starting at 0 in exactly 4 MiB fits and stays. nullopt means the header is left alone, as
  // for closed, suffix, multiple and non-byte ranges.
  struct W {
    const char* range;
    int64_t size;
    std::optional<std::string> want;
  } ws[] = {
      {"bytes=0-", 10 << 20, "bytes=0-4194303"},
      {"  bytes=100- ", 10 << 20, "bytes=100-4194403"},
      {"bytes=0-", 4 << 20, std::nullopt},
      {"bytes=1-", (4 << 20) + 2, "bytes=1-4194304"},
      {"bytes=0-99", 10 << 20, std::nullopt},
      {"bytes=0-,5-", 10 << 20, std::nullopt},
      {"bytes=-5", 10 << 20, std::nullopt},
      {"items=0-", 10 << 20, std::nullopt},
      {"", 10 << 20, std::nullopt},
  };
  for (const W& w : ws) {
    httpd::Request r;
    // An empty string in the table stands for a request without a Range header, not for an empty
    // header value.
    if (*w.range) r.headers.Set("Range", w.range);
    EXPECT_EQ(sliceRange(r, w.size), w.want) << w.range;
  }
}

// Lookup failures such as ENOENT, ENAMETOOLONG and ELOOP all mean that no such file can be
// reached, so they share one 404, whether bare or wrapped by the core. EACCES means the file was
// found but refused, hence 403.
TEST(ViewErr, Table) {
  struct Case {
    const char* name;
    orim::Error err;
    int status;  // 0: unchanged
    // Left empty, it means that the answer's detail is the error's own text.
    std::string body;
  } cases[] = {
      {"a refusal", core::MakePermissionError("/x: outside the folders Orim AI can show"), 403,
       R"({"detail":"/x: outside the folders Orim AI can show"})"},
      {"a bad value", core::MakeValueError("not a file"), 400, R"({"detail":"not a file"})"},
      {"a missing file", base::PathErrno("lstat", "/x", ENOENT), 404, R"({"detail":"not found"})"},
      {"a missing file the core wrapped", core::MakeOSError("/x", base::PathErrno("stat", "/x", ENOENT)), 404,
       R"({"detail":"not found"})"},
      {"a name too long to look up", core::MakeOSError("/x", base::PathErrno("stat", "/x", ENAMETOOLONG)), 404,
       R"({"detail":"not found"})"},
      {"a loop of links", core::MakeOSError("/x", base::PathErrno("open", "/x", ELOOP)), 404,
       R"({"detail":"not found"})"},
      {"the system's refusal", core::MakeOSError("/x", base::PathErrno("open", "/x", EACCES)), 403, ""},
      {"anything else", orim::Error("disk on fire"), 0, ""},
  };
  for (const Case& c : cases) {
    const orim::Error got = viewErr(c.err);
    const Error* e = AsError(got);
    if (c.status == 0) {
      EXPECT_EQ(e, nullptr) << c.name;
      EXPECT_EQ(got.What(), c.err.What()) << c.name;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Status, c.status) << c.name;
    // Builds the expected body from the error itself where the table gives none, which spares the
    // EACCES row from repeating the system's wording.
    const std::string body = c.body.empty() ? *encodeJSON(json::Obj{{"detail", c.err.What()}}) : c.body;
    EXPECT_EQ(*encodeJSON(e->Body), body) << c.name;
  }
}

// Uses a ten-byte file whose content equals its offsets, so each expected range can be read
// straight off the digits.
TEST_F(FilesRoutesTest, RawFileHeadersRangesAndConditions) {
  const std::string path = Home("report.pdf");
  WriteFile(path, "0123456789");
  const std::string target = "/api/fs/raw?path=" + path;
  auto a = Do("GET", target);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "0123456789");
  EXPECT_EQ(a.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.Header("Content-Disposition"), R"(attachment; filename="report.pdf")");
  // nosniff holds the browser to the declared type, and the policy below lets a shown file load
  // nothing and puts it in a sandbox.
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_EQ(a.Header("Content-Security-Policy"), "default-src 'none'; sandbox");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // Seconds and nanoseconds are joined as an integer and divided once. The tag hashes the printed
  // double, so adding a separately divided fraction could round to a neighbouring value and give
  // another tag.
  const double mtime =
      static_cast<double>(static_cast<int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec) / 1e9;
  const std::string etag = a.Header("ETag");
  EXPECT_EQ(etag, fileETag(mtime, 10));
  // 32 hex digits of MD5 plus the two quotes, which belong to the tag's value.
  EXPECT_EQ(etag.size(), 34u);
  EXPECT_FALSE(a.Header("Last-Modified").empty());

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"unchanged", {"If-None-Match: " + etag}, 304, "", ""},
      {"unchanged among others", {"If-None-Match: \"x\", W/" + etag}, 304, "", ""},
      {"changed", {"If-None-Match: \"x\""}, 200, "0123456789", ""},
      {"one range", {"Range: bytes=2-4"}, 206, "234", "bytes 2-4/10"},
      {"a suffix", {"Range: bytes=-3"}, 206, "789", "bytes 7-9/10"},
      {"past the end", {"Range: bytes=10-"}, 416, "", "bytes */10"},
      {"not bytes", {"Range: items=1-2"}, 416, "", ""},
      {"a matching If-Match", {"If-Match: " + etag, "Range: bytes=0-0"}, 206, "0", "bytes 0-0/10"},
      {"another If-Match", {"If-Match: \"other\""}, 412, "", ""},
      {"a stale If-Range", {"If-Range: \"other\"", "Range: bytes=0-0"}, 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    auto r = Do("GET", target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.name;
  }

  // The second range is open and ends at the last byte, so it becomes 8-9.
  auto two = Do("GET", target, "", {"Range: bytes=0-1,8-"});
  EXPECT_EQ(two.status, 206);
  const std::string ct = two.Header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  // 31 is the length of "multipart/byteranges; boundary=". The server chooses the boundary, so it
  // is taken from the header to build the expected body.
  const std::string b = ct.substr(31);
  EXPECT_EQ(two.body, "--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
                      "\r\n--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 8-9/10\r\n\r\n89"
                      "\r\n--" + b + "--\r\n");
}

TEST_F(FilesRoutesTest, StoredAttachment) {
  const std::string src = Home("a b.png");
  // The length is given because the data contains zero bytes; built from the bare literal, the
  // string would end at the first of them. The 16 bytes are the 8-byte PNG signature, a 4-byte
  // length and "IHDR".
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  WriteFile(src, png);
  // The file is attached through the core and not by an upload, so the route is tested with an ID
  // the core handed out.
  auto refs = core_->Files().Attach(ctx_, task_, {src});
  ASSERT_TRUE(refs) << refs.error().What();
  auto a = Do("GET", "/api/files/" + refs->at(0).ID);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, png);
  EXPECT_EQ(a.Header("Content-Type"), "image/png");
  EXPECT_EQ(a.Header("Content-Disposition"), "inline; filename*=utf-8''a%20b.png");
  // A stored attachment may stay in the browser's own cache for a day (86400 seconds), unlike the
  // raw route, which forbids storing.
  EXPECT_EQ(a.Header("Cache-Control"), "private, max-age=86400");
  // An unknown ID of 32 hex digits, one with capital letters and one that is too short all get the
  // same answer, so a caller cannot tell a malformed ID from a missing one.
  for (const std::string& id : {std::string(32, 'a'), std::string("0123456789abcdef0123456789ABCDEF"), std::string("ABC")}) {
    EXPECT_EQ(Do("GET", "/api/files/" + id).body, R"({"detail":"not found"})") << id;
  }
}

// Checks which refusal each path gets: 404 where nothing can be found, 400 for a path of the wrong
// kind, 403 for a file that may not be shown.
TEST_F(FilesRoutesTest, ViewerRefusals) {
  std::filesystem::create_directories(Home("folder"));
  WriteFile(Home("notes.txt"), "hello");
  WriteFile(Home(".aws/credentials"), "[default]");
  // Paths no lookup can follow name no file, on both viewer routes:
  // thousands of missing parts below a folder, a part longer than a name
  // may be, and a link that leads to itself.
  std::string deep = Home("folder");
  // 2500 times "/a" adds 5000 bytes, more than the 4096 Linux allows for a path, so the lookup
  // fails on length and not just on a missing part.
  for (int i = 0; i < 2500; ++i) deep += "/a";
  // 304 characters with the extension, above the usual limit of 255 for one name.
  const std::string longName = Home(std::string(300, 'n') + ".txt");
  // The link is its own target, so following it ends in ELOOP. Creating it works because a link's
  // target need not exist.
  std::filesystem::create_symlink(Home("loop"), Home("loop"));
  for (const std::string& path : {deep, deep + "/", longName, Home("loop"), Home("loop") + "/x"}) {
    for (const char* route : {"/api/fs/file?path=", "/api/fs/raw?path="}) {
      auto a = Do("GET", route + path);
      EXPECT_EQ(a.status, 404) << route << path.substr(0, 80);
      EXPECT_EQ(a.body, R"({"detail":"not found"})") << route << path.substr(0, 80);
    }
  }
  // The two routes differ on a folder: raw answers 404, while file says 400 and names it a folder.
  // The credentials file exists inside the home folder and is still refused, so being in an
  // allowed folder is not enough.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/fs/raw?path=" + Home("folder"), 404, R"({"detail":"not found"})"},
      {"/api/fs/raw?path=" + Home("missing.txt"), 404, R"({"detail":"not found"})"},
      {"/api/fs/raw?path=" + deep, 404, R"({"detail":"not found"})"},
      {"/api/fs/raw?path=notes.txt", 400, R"({"detail":"not an absolute path: 'notes.txt'"})"},
      {"/api/fs/raw?path=/etc/hostname", 403, R"({"detail":"/etc/hostname: outside the folders Orim AI can show"})"},
      {"/api/fs/raw?path=" + Home(".aws/credentials"), 403,
       R"({"detail":")" + Home(".aws/credentials") + R"(: looks like a secret or credential; not shown"})"},
      {"/api/fs/raw", 422,
       R"({"detail":[{"type":"missing","loc":["query","path"],"msg":"Field required","input":null}]})"},
      {"/api/fs/file", 422,
       R"({"detail":[{"type":"missing","loc":["query","path"],"msg":"Field required","input":null}]})"},
      {"/api/fs/file?path=" + Home("folder"), 400, R"({"detail":")" + Home("folder") + R"(: is a folder"})"},
      {"/api/fs/file?path=" + Home("missing.txt"), 404, R"({"detail":"not found"})"},
      {"/api/fs/file?path=" + Home("notes.txt"), 200,
       R"({"path":")" + Home("notes.txt") + R"(","real":")" + Home("notes.txt") +
           R"(","name":"notes.txt","size":5,"mime":"application/octet-stream","truncated":false,"binary":false,)"
           R"("text":"hello"})"},
  };
  for (const Case& c : cases) {
    auto a = Do("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

// A request through the desktop handler has its open ranges shortened to one 4 MiB window; the
// same request straight to the API handler does not.
TEST_F(FilesRoutesTest, DesktopMediaWindows) {
  const std::string big = Home("long.ogg");
  const std::string exact = Home("exact.ogg");
  // The marker is added in front of 10 MiB of filler and the whole is then trimmed back, so the
  // file is exactly 10485760 bytes. Trimming the same data again gives the file that is exactly
  // one window long.
  std::string data = "OggS" + std::string(10 << 20, 'a');
  data.resize(10 << 20);
  WriteFile(big, data);
  data.resize(4 << 20);
  WriteFile(exact, data);
  const httpd::Handler desktop = desktopHandler(api_->Handler());
  // The window signs in like a browser does.
  ASSERT_TRUE(*st_->CreateOwner(ctx_, "x", api_clocks_.UnixSeconds()));
  auto session = api_->Auth->NewOwnerSession(ctx_, "127.0.0.1", "desktop");
  ASSERT_TRUE(session);
  // Builds the same signed-in request for both handlers, so that any difference in the answer
  // comes from the desktop wrapper alone.
  auto get = [&](bool in_desktop, const std::string& path, const std::string& range) {
    httpd::InProcessRequest req;
    req.target = "/api/fs/raw?path=" + path;
    req.headers.Set("Host", "127.0.0.1");
    req.headers.Set("Range", range);
    req.headers.Set("Cookie", "orim_agent_session=" + session->Token);
    req.ctx = ctx_;
    return httpd::ServeInProcess(in_desktop ? desktop : api_->Handler(), std::move(req));
  };
  // From 8388608 there are 2097152 bytes left, less than a window, so that range runs to the end
  // of the file. The total after the slash stays the full size even when the range was cut, which
  // tells the player that more can be fetched.
  struct Case {
    const char* name;
    bool desktop;
    std::string path, range, content_range;
  } cases[] = {
      {"an open range from the window", true, big, "bytes=0-", "bytes 0-4194303/10485760"},
      {"an open range from further on", true, big, "bytes=8388608-", "bytes 8388608-10485759/10485760"},
      {"exactly the window", true, exact, "bytes=0-", "bytes 0-4194303/4194304"},
      {"a closed range", true, big, "bytes=0-99", "bytes 0-99/10485760"},
      {"a browser", false, big, "bytes=0-", "bytes 0-10485759/10485760"},
  };
  for (const Case& c : cases) {
    auto a = get(c.desktop, c.path, c.range);
    EXPECT_EQ(a.status, 206) << c.name << ": " << a.body.substr(0, 100);
    EXPECT_EQ(a.headers.Get("Content-Range"), c.content_range) << c.name;
  }
  // A list of ranges is not cut to a window and comes back as a multipart answer.
  auto list = get(true, big, "bytes=0-1,5-9");
  EXPECT_EQ(list.status, 206);
  EXPECT_TRUE(std::string(list.headers.Get("Content-Type")).starts_with("multipart/byteranges; ")) << list.body.size();
  // Over a socket the mark cannot be set.
  auto socket = Do("GET", "/api/fs/raw?path=" + big, "", {"Range: bytes=0-"});
  // The same open range as in the first case, but here it runs to the last byte of the file, 10
  // MiB - 1 = 10485759.
  EXPECT_EQ(socket.Header("Content-Range"), "bytes 0-10485759/10485760");
}

}  // namespace
}  // namespace orim::api::testing
