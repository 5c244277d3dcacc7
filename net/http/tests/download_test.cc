// The request front, the URL download and the file downloader against real
// servers on loopback, everything on a pool of exactly one worker thread (a
// step that waits for another strand of the same pool would hang there).

#include "base/basic_io_service.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait_until.h"
#include "net/http/file_download.h"
#include "net/http/http_wrapper.h"
#include "net/http/url_download.h"
#include "testing/net/http_servers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kshttp {
namespace {

using namespace std::chrono_literals;
using kshttp::testing::MisbehavingServer;
using kshttp::testing::PrivateNginx;
using ksstd::testing::WaitUntil;

constexpr std::size_t kLargeSize = 3 * 1024 * 1024 + 17;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kshttp::testing::NginxOptions options;
    options.largeBodySize = kLargeSize;
    s_Web = new PrivateNginx(options);
    s_Web->AddStaticFile("empty.bin", "");
    s_Web->Start();
    s_Fake = new MisbehavingServer();
    s_Fake->Start();
  }
  static void TearDownTestSuite() {
    delete s_Web;
    delete s_Fake;
    s_Web = nullptr;
    s_Fake = nullptr;
  }

  void SetUp() override { m_Pool = ksasyncwrapper::BasicIOService::Create(1, [](std::uint64_t) {}, ""); }
  void TearDown() override { m_Pool->Stop(std::chrono::seconds(10)); }

  std::shared_ptr<UrlDownload> NewUrlDownload() {
    return std::make_shared<UrlDownload>(
        *m_Pool, MakeUrlDownloadOptions(std::nullopt, false, false, std::nullopt, boost::posix_time::seconds(10),
                                        false, 0, 0, std::string()));
  }

  std::shared_ptr<FileDownload> NewFileDownload() {
    return FileDownload::Create(*m_Pool, [this] { return std::shared_ptr<IUrlDownload>(NewUrlDownload()); });
  }

  static PrivateNginx* s_Web;
  static MisbehavingServer* s_Fake;
  std::unique_ptr<ksasyncwrapper::IIOServiceImpl> m_Pool;
};

PrivateNginx* DownloadTest::s_Web = nullptr;
MisbehavingServer* DownloadTest::s_Fake = nullptr;

// What the request front reported.
struct WrapperProbe {
  std::mutex mutex;
  std::string body;
  std::vector<std::int32_t> codes;
  std::vector<std::string> contentTypes;
  int finishedCalls = 0;
  HttpWrapperTransferResult result{};
  std::uint64_t bytes = 0;
  std::int32_t responseCode = -1;
  std::wstring message;

  IHttpWrapper::DataCallback Data() {
    return [this](std::int32_t code, const ChunkData& chunk, const std::string& contentType) {
      std::lock_guard lock(mutex);
      body += chunk.ToString();
      codes.push_back(code);
      contentTypes.push_back(contentType);
    };
  }
  IHttpWrapper::FinishedCallback Finished() {
    return [this](HttpWrapperTransferResult r, std::uint64_t n, std::int32_t code, const std::wstring& text) {
      std::lock_guard lock(mutex);
      ++finishedCalls;
      result = r;
      bytes = n;
      responseCode = code;
      message = text;
    };
  }
  bool WaitFinished() {
    return WaitUntil(
        [this] {
          std::lock_guard lock(mutex);
          return finishedCalls > 0;
        },
        30s);
  }
};

TEST_F(DownloadTest, WrapperGetDeliversBodyAndReportsTheDownloadedByteCount) {
  HttpWrapper wrapper(*m_Pool, HttpClientOptions());
  WrapperProbe probe;
  wrapper.Get(s_Web->HttpUrl("/static/large.bin"), probe.Data(), probe.Finished(), 0, {}, nullptr);
  ASSERT_TRUE(probe.WaitFinished());
  std::lock_guard lock(probe.mutex);
  EXPECT_EQ(probe.result, HttpWrapperTransferResult::TransferFinished);
  EXPECT_EQ(probe.responseCode, 200);
  EXPECT_EQ(probe.bytes, kLargeSize);
  EXPECT_TRUE(probe.body == kshttp::testing::LargeBody(kLargeSize));
  ASSERT_FALSE(probe.contentTypes.empty());
  EXPECT_EQ(probe.contentTypes.front(), "application/octet-stream");
  for (auto code : probe.codes) {
    EXPECT_EQ(code, 200);
  }
}

TEST_F(DownloadTest, WrapperPostSendsContentTypeOnlyWhenGivenAndReportsTheUploadedCount) {
  struct Case {
    std::string contentType;
    bool expectHeader;
  };
  for (const Case& c : {Case{"text/x-probe", true}, Case{"", false}}) {
    HttpWrapper wrapper(*m_Pool, HttpClientOptions());
    WrapperProbe probe;
    const std::string body = "posted payload";
    std::vector<std::pair<std::string, std::string>> seenHeaders;
    wrapper.Post(s_Web->HttpUrl("/echo"), body.data(), body.size(), c.contentType, probe.Data(), probe.Finished(),
                 10, {{"X-Extra", "1"}}, [&](std::int32_t, const std::pair<std::string, std::string>& header) {
                   std::lock_guard lock(probe.mutex);
                   seenHeaders.push_back(header);
                 });
    ASSERT_TRUE(probe.WaitFinished());
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.responseCode, 200);
    EXPECT_EQ(probe.bytes, body.size());
    EXPECT_EQ(probe.body.find("text/x-probe") != std::string::npos, c.expectHeader) << probe.body;
    EXPECT_NE(probe.body.find("X-Extra"), std::string::npos);
    EXPECT_NE(probe.body.find("posted payload"), std::string::npos);
    EXPECT_FALSE(seenHeaders.empty());
  }
}

TEST_F(DownloadTest, WrapperReportsTransferErrorsAndStaysSilentWhenCancelled) {
  {
    HttpWrapper wrapper(*m_Pool, HttpClientOptions());
    WrapperProbe probe;
    wrapper.Get(s_Fake->Url("/truncated"), probe.Data(), probe.Finished(), 10, {}, nullptr);
    ASSERT_TRUE(probe.WaitFinished());
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.result, HttpWrapperTransferResult::TransferFailed);
    EXPECT_FALSE(probe.message.empty());
  }
  WrapperProbe probe;
  {
    HttpWrapper wrapper(*m_Pool, HttpClientOptions());
    wrapper.Get(s_Fake->Url("/silent"), probe.Data(), probe.Finished(), 0, {}, nullptr);
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(probe.mutex);
  EXPECT_EQ(probe.finishedCalls, 0);
}

// What a URL download reported.
struct UrlProbe {
  std::mutex mutex;
  std::string body;
  int chunks = 0;
  int completions = 0;
  UrlDownloadStatusCode status{};
  std::optional<std::uint16_t> httpStatus;

  bool Wait() {
    return WaitUntil(
        [this] {
          std::lock_guard lock(mutex);
          return completions > 0;
        },
        30s);
  }
};

TEST_F(DownloadTest, UrlDownloadReportsOneFinalStatus) {
  struct Case {
    std::string name;
    std::string url;
    UrlDownloadStatusCode status;
    std::optional<std::uint16_t> httpStatus;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"large", s_Web->HttpUrl("/static/large.bin"), UrlDownloadStatusCode::Succeeded, 200,
       kshttp::testing::LargeBody(kLargeSize)},
      {"empty", s_Web->HttpUrl("/static/empty.bin"), UrlDownloadStatusCode::Succeeded, 200, ""},
      {"redirected", s_Web->HttpUrl("/redirect/301"), UrlDownloadStatusCode::Succeeded, 200,
       std::string(PrivateNginx::kHelloBody)},
      {"not found", s_Web->HttpUrl("/status?code=404"), UrlDownloadStatusCode::Failed, 404, ""},
      {"unavailable", s_Web->HttpUrl("/status?code=503"), UrlDownloadStatusCode::Failed, 503, ""},
      {"truncated", s_Fake->Url("/truncated"), UrlDownloadStatusCode::Failed, 200,
       std::string(MisbehavingServer::kTruncatedSentLength, '\0')},
      {"refused", "http://127.0.0.1:" + std::to_string(kshttp::testing::UnusedLoopbackPort()) + "/",
       UrlDownloadStatusCode::Failed, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto download = NewUrlDownload();
    UrlProbe probe;
    download->DownloadFile(
        c.url,
        [&probe](const ChunkData& chunk) {
          std::lock_guard lock(probe.mutex);
          ++probe.chunks;
          probe.body += chunk.ToString();
        },
        [&probe](UrlDownloadStatusCode status, std::optional<std::uint16_t> httpStatus, const std::wstring&) {
          std::lock_guard lock(probe.mutex);
          ++probe.completions;
          probe.status = status;
          probe.httpStatus = httpStatus;
        },
        30);
    ASSERT_TRUE(probe.Wait());
    download->Shutdown();
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.completions, 1);
    EXPECT_EQ(probe.status, c.status);
    EXPECT_EQ(probe.httpStatus, c.httpStatus);
    if (c.name == "truncated") {
      EXPECT_EQ(probe.body.size(), c.body.size());
    } else {
      EXPECT_TRUE(probe.body == c.body) << probe.body.size();
    }
    if (c.body.empty()) {
      EXPECT_EQ(probe.chunks, 0);
    }
  }
}

TEST_F(DownloadTest, UrlDownloadShutdownCancelsOnceAndNothingAfter) {
  auto download = NewUrlDownload();
  UrlProbe probe;
  download->DownloadFile(s_Fake->Url("/silent"), nullptr,
                         [&probe](UrlDownloadStatusCode status, std::optional<std::uint16_t> httpStatus,
                                  const std::wstring&) {
                           std::lock_guard lock(probe.mutex);
                           ++probe.completions;
                           probe.status = status;
                           probe.httpStatus = httpStatus;
                         },
                         0);
  download->Shutdown();
  download->Shutdown();
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(probe.mutex);
  EXPECT_EQ(probe.completions, 1);
  EXPECT_EQ(probe.status, UrlDownloadStatusCode::Cancelled);
  EXPECT_EQ(probe.httpStatus, std::nullopt);
}

// What a file download reported.
struct FileProbe {
  std::mutex mutex;
  std::vector<DownloadResult> results;
  std::optional<std::uint16_t> httpStatus;
  std::string message;

  IFileDownload::Completion Completion() {
    return [this](DownloadResult result, std::optional<std::uint16_t> status, const std::string& text) {
      std::lock_guard lock(mutex);
      results.push_back(result);
      if (result != DownloadResult::Busy) {
        httpStatus = status;
        message = text;
      }
    };
  }
  bool WaitFor(DownloadResult wanted) {
    return WaitUntil(
        [this, wanted] {
          std::lock_guard lock(mutex);
          return std::find(results.begin(), results.end(), wanted) != results.end();
        },
        30s);
  }
};

TEST_F(DownloadTest, FileDownloadFinalisesOnlyCompleteDownloads) {
  struct Case {
    std::string name;
    std::string url;
    bool targetExists;
    DownloadResult result;
    std::optional<std::uint16_t> httpStatus;
    std::string message;
    std::optional<std::string> content;  // none: the target keeps what it had
  };
  const std::vector<Case> cases = {
      {"large", s_Web->HttpUrl("/static/large.bin"), false, DownloadResult::Success, 200, "",
       kshttp::testing::LargeBody(kLargeSize)},
      {"large over old", s_Web->HttpUrl("/static/large.bin"), true, DownloadResult::Success, 200, "",
       kshttp::testing::LargeBody(kLargeSize)},
      {"empty", s_Web->HttpUrl("/static/empty.bin"), false, DownloadResult::Success, 200, "", std::string()},
      {"not found", s_Web->HttpUrl("/status?code=404"), true, DownloadResult::Failure, 404, "", std::nullopt},
      {"unavailable", s_Web->HttpUrl("/status?code=503"), false, DownloadResult::Failure, 503, "", std::nullopt},
      {"truncated", s_Fake->Url("/truncated"), true, DownloadResult::Failure, 200, "*", std::nullopt},
  };
  const std::string oldContent = "the package that was there before\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::TempDir dir("ks-download");
    const std::filesystem::path target = std::filesystem::path(dir.Path()) / "package.bin";
    if (c.targetExists) {
      std::ofstream(target, std::ios::binary) << oldContent;
    }
    auto downloader = NewFileDownload();
    FileProbe probe;
    downloader->DownloadFile(c.url, target, probe.Completion(), 30);
    ASSERT_TRUE(probe.WaitFor(c.result));
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.results.size(), 1u);
    EXPECT_EQ(probe.httpStatus, c.httpStatus);
    if (c.message == "*") {
      EXPECT_FALSE(probe.message.empty());
    } else {
      EXPECT_EQ(probe.message, c.message);
    }
    if (c.content) {
      EXPECT_TRUE(ReadAll(target) == *c.content);
      EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"package.bin"});
    } else if (c.targetExists) {
      EXPECT_EQ(ReadAll(target), oldContent);
      EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"package.bin"});
    } else {
      EXPECT_TRUE(Entries(dir.Path()).empty());
    }
  }
}

TEST_F(DownloadTest, FileDownloadIntoMissingFolderFailsWithoutLeavingAFile) {
  ksstd::testing::TempDir dir("ks-download");
  auto downloader = NewFileDownload();
  FileProbe probe;
  downloader->DownloadFile(s_Web->HttpUrl("/static/hello.txt"),
                           std::filesystem::path(dir.Path()) / "missing" / "package.bin", probe.Completion(), 30);
  ASSERT_TRUE(probe.WaitFor(DownloadResult::Failure));
  std::lock_guard lock(probe.mutex);
  EXPECT_EQ(probe.message, "Could not open file");
  EXPECT_EQ(probe.httpStatus, std::nullopt);
  EXPECT_TRUE(Entries(dir.Path()).empty());
}

TEST_F(DownloadTest, FileDownloadCancelMidwayRemovesThePartialFileAndAnswersBusyMeanwhile) {
  ksstd::testing::TempDir dir("ks-download");
  const std::filesystem::path target = std::filesystem::path(dir.Path()) / "package.bin";
  auto downloader = NewFileDownload();
  downloader->CancelDownload();  // idle: nothing to report

  FileProbe probe;
  downloader->DownloadFile(s_Web->HttpUrl("/slow/large.bin"), target, probe.Completion(), 0);
  // Some bytes have reached the private file beside the target.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
          std::error_code error;
          if (std::filesystem::file_size(entry.path(), error) > 0) {
            return true;
          }
        }
        return false;
      },
      30s));
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_NE(entry.path(), target);
    EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  FileProbe second;
  downloader->DownloadFile(s_Web->HttpUrl("/static/hello.txt"), target, second.Completion(), 0);
  ASSERT_TRUE(second.WaitFor(DownloadResult::Busy));

  downloader->CancelDownload();
  ASSERT_TRUE(probe.WaitFor(DownloadResult::Canceled));
  {
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.results.size(), 1u);
    EXPECT_EQ(probe.message, "Download canceled");
  }
  EXPECT_TRUE(Entries(dir.Path()).empty());

  // The object is idle again and downloads normally on the same single worker.
  FileProbe third;
  downloader->DownloadFile(s_Web->HttpUrl("/static/hello.txt"), target, third.Completion(), 30);
  ASSERT_TRUE(third.WaitFor(DownloadResult::Success));
  EXPECT_EQ(ReadAll(target), std::string(PrivateNginx::kHelloBody));
  std::lock_guard lock(probe.mutex);
  EXPECT_EQ(probe.results.size(), 1u);
}

// Stands in for the URL download so a test can deliver reports late and see
// whether the downloader ever waited for it.
class ScriptedUrlDownload final : public IUrlDownload {
 public:
  void DownloadFile(const std::string&, ChunkCallback onChunk, CompletionCallback onComplete,
                    std::uint32_t) override {
    std::lock_guard lock(m_Mutex);
    m_OnChunk = std::move(onChunk);
    m_OnComplete = std::move(onComplete);
  }
  void Shutdown() override { ++shutdowns; }
  void Cancel() override { ++cancels; }

  bool Started() {
    std::lock_guard lock(m_Mutex);
    return static_cast<bool>(m_OnComplete);
  }
  void Chunk(const std::string& bytes) {
    ChunkData chunk;
    chunk.size = bytes.size();
    chunk.bytes = std::shared_ptr<char[]>(new char[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), chunk.bytes.get());
    std::lock_guard lock(m_Mutex);
    m_OnChunk(chunk);
  }
  void Complete(UrlDownloadStatusCode status, std::optional<std::uint16_t> httpStatus) {
    std::lock_guard lock(m_Mutex);
    m_OnComplete(status, httpStatus, L"");
  }

  std::atomic<int> shutdowns{0};
  std::atomic<int> cancels{0};

 private:
  std::mutex m_Mutex;
  ChunkCallback m_OnChunk;
  CompletionCallback m_OnComplete;
};

TEST_F(DownloadTest, FileDownloadNeverWaitsForTheUrlDownloadAndDropsItsLateReports) {
  ksstd::testing::TempDir dir("ks-download");
  const std::filesystem::path target = std::filesystem::path(dir.Path()) / "package.bin";
  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptedUrlDownload>> made;
  auto downloader = FileDownload::Create(*m_Pool, [&] {
    auto download = std::make_shared<ScriptedUrlDownload>();
    std::lock_guard lock(mutex);
    made.push_back(download);
    return std::shared_ptr<IUrlDownload>(download);
  });
  auto nth = [&](std::size_t index) {
    std::lock_guard lock(mutex);
    return index < made.size() ? made[index] : nullptr;
  };

  FileProbe first;
  downloader->DownloadFile("http://127.0.0.1:1/a", target, first.Completion(), 0);
  ASSERT_TRUE(WaitUntil([&] { return nth(0) && nth(0)->Started(); }));
  nth(0)->Chunk("old bytes");
  downloader->CancelDownload();
  ASSERT_TRUE(first.WaitFor(DownloadResult::Canceled));
  EXPECT_EQ(nth(0)->cancels.load(), 1);
  EXPECT_EQ(nth(0)->shutdowns.load(), 0);
  EXPECT_TRUE(Entries(dir.Path()).empty());

  FileProbe second;
  downloader->DownloadFile("http://127.0.0.1:1/b", target, second.Completion(), 0);
  ASSERT_TRUE(WaitUntil([&] { return nth(1) && nth(1)->Started(); }));
  // The cancelled download still talks; none of it may reach the new file
  // or the new completion.
  nth(0)->Chunk("stale");
  nth(0)->Complete(UrlDownloadStatusCode::Succeeded, 200);
  nth(1)->Chunk("fresh");
  nth(1)->Complete(UrlDownloadStatusCode::Succeeded, 200);
  ASSERT_TRUE(second.WaitFor(DownloadResult::Success));
  EXPECT_EQ(ReadAll(target), "fresh");
  std::lock_guard lock(first.mutex);
  EXPECT_EQ(first.results.size(), 1u);
  std::lock_guard lock2(second.mutex);
  EXPECT_EQ(second.results.size(), 1u);
}

}  // namespace
}  // namespace kshttp
