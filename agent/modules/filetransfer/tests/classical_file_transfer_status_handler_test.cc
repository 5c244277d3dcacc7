#include "agent/modules/filetransfer/classical_file_transfer_status_handler.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"
#include "system/strings/display_texts.h"
#include "transfer/datatransceiver/testing/fake_transfer_item.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ksvornick {
namespace {

using ksdatatransceiver::testing::FakeTransferItem;

struct Line {
  int level;
  std::wstring message;
  friend bool operator==(const Line&, const Line&) = default;
};

void PrintTo(const Line& line, std::ostream* os) {
  *os << line.level << " \"" << std::string(line.message.begin(), line.message.end()) << "\"";
}

class StatusHandlerTest : public ::testing::Test {
 protected:
  std::vector<Line> Logged() const {
    std::vector<Line> lines;
    for (const auto& captured : m_Log.Lines()) {
      lines.push_back({captured.level, captured.message});
    }
    return lines;
  }
  static Line InfoLine(const std::wstring& text) { return {kslogging::Info, L"[FileTransfer]: " + text}; }
  static Line ErrorLine(const std::wstring& text) { return {kslogging::Error, L"[FileTransfer]: " + text}; }

  ksstd::testing::CapturingLog m_Log;
  std::shared_ptr<ClassicalFileTransferStatusHandler> m_Handler =
      std::make_shared<ClassicalFileTransferStatusHandler>();
};

TEST_F(StatusHandlerTest, MessageTypeChoosesTheLevel) {
  const std::pair<std::int32_t, int> cases[] = {{0, kslogging::Info},
                                                {1, kslogging::Warning},
                                                {2, kslogging::Error},
                                                {3, kslogging::Verbose},
                                                {-1, kslogging::Verbose}};
  for (const auto& [type, level] : cases) {
    m_Log.Clear();
    m_Handler->ShowMessage(L"text", type, 9);
    EXPECT_EQ(Logged(), std::vector<Line>{(Line{level, L"[FileTransfer]: text"})}) << "type " << type;
  }
}

// Each case: what the file-transfer server reports and every line that
// results (none for reports the handler stays silent on).
struct EventCase {
  const char* name;
  std::function<void(ClassicalFileTransferStatusHandler&)> report;
  std::vector<Line> expected;
};

TEST_F(StatusHandlerTest, EventsBecomeTheirLogLines) {
  auto info = [](const std::wstring& text) { return InfoLine(text); };
  auto error = [](const std::wstring& text) { return ErrorLine(text); };
  using H = ClassicalFileTransferStatusHandler;
  const ksclassicalfiletransfer::DirectoryEntry folder{"new",
                                                      ksclassicalfiletransfer::DirectoryEntry::kAttributeDirectory};
  const ksclassicalfiletransfer::DirectoryEntry file{"new", 0x01};
  const std::vector<EventCase> cases = {
      {"folder under a base", [&](H& h) { h.OnFolderCreated(folder, "/srv/share"); },
       {info(L"New folder created /srv/share/new")}},
      {"folder under a base with a slash", [&](H& h) { h.OnFolderCreated(folder, "/srv/"); },
       {info(L"New folder created /srv/new")}},
      {"folder without a base", [&](H& h) { h.OnFolderCreated(folder, ""); }, {info(L"New folder created new")}},
      {"entry that is no folder", [&](H& h) { h.OnFolderCreated(file, "/srv"); }, {}},
      {"skip on download", [](H& h) { h.OnFileSkipped("a.txt", 0); },
       {info(L"Download: Skip identical file \"a.txt\"")}},
      {"skip on upload", [](H& h) { h.OnFileSkipped("a.txt", 1); }, {info(L"Upload: Skip identical file \"a.txt\"")}},
      {"skip a file", [](H& h) { h.OnFileSkipped("a.txt", 2); }, {info(L"Skip file a.txt")}},
      {"silent skip", [](H& h) { h.OnFileSkipped("a.txt", 3); }, {}},
      {"skip of unknown kind", [](H& h) { h.OnFileSkipped("a.txt", 9); }, {info(L"Unknown")}},
      {"write", [](H& h) { h.OnWriteFile("\xc3\xa4.txt"); }, {info(L"Write file \u00e4.txt")}},
      {"resume", [](H& h) { h.OnResumeFile("b"); }, {info(L"Resume file b")}},
      {"download denied", [](H& h) { h.OnOperationDenied(2); },
       {error(L"Download was denied on the remote computer.")}},
      {"folder access denied", [](H& h) { h.OnOperationDenied(6); },
       {error(L"The access was denied because the specified directory is not available or you do not have the "
              L"permission for access.")}},
      {"denial of unknown reason", [](H& h) { h.OnOperationDenied(7); }, {}},
      {"negative denial reason", [](H& h) { h.OnOperationDenied(-1); }, {}},
      {"group entry requested", [](H& h) { h.OnFileGroupEntry("f", "g", 2); },
       {info(L"Requesting \"f\" as part of \"g\"")}},
      {"group entry added", [](H& h) { h.OnFileGroupEntry("f", "g", 1); }, {info(L"Adding \"f\" to \"g\"")}},
      {"group entry of unknown kind", [](H& h) { h.OnFileGroupEntry("f", "g", 4); }, {info(L"Unknown")}},
      {"renamed", [](H& h) { h.OnObjectRenamed("a", "b"); }, {info(L"Object renamed from \"a\" to \"b\"")}},
      {"folder deleted", [](H& h) { h.OnObjectDeleted("d", true); }, {info(L"Folder deleted d")}},
      {"file deleted", [](H& h) { h.OnObjectDeleted("d", false); }, {info(L"File deleted d")}},
      {"delete failed", [](H& h) { h.OnDeleteFailed("d"); }, {info(L"Could not delete d. ")}},
      {"path not found", [](H& h) { h.OnPathNotFound("/x"); },
       {info(L"A file transfer request was received but the path does not exist or is not a folder./x")}},
      {"request allowed", [](H& h) { h.OnRequestAllowed("Bob"); }, {info(L"File transfer request from Bob allowed")}},
      {"request denied", [](H& h) { h.OnRequestDenied("Bob"); }, {error(L"File transfer request from Bob denied!")}},
      {"root drives not shared", [](H& h) { h.OnFolderOpenFailed(7, ""); },
       {info(L"Access to the folder \"<root drives>\" was denied because it is not shared. ")}},
      {"folder not opened", [](H& h) { h.OnFolderOpenFailed(3, "/p"); },
       {info(L"The folder \"/p\" could not be opened. ")}},
      {"view the drives", [](H& h) { h.OnViewFolder(""); }, {info(L"Views folder <root drives>")}},
      {"view a folder", [](H& h) { h.OnViewFolder("/p"); }, {info(L"Views folder /p")}},
      {"receive failed", [](H& h) { h.OnReceiveFailed("r"); }, {error(L"Failed to receive file r.")}},
  };
  for (const EventCase& c : cases) {
    m_Log.Clear();
    c.report(*m_Handler);
    EXPECT_EQ(Logged(), c.expected) << c.name;
  }
}

// A 4 kB file of which 1 kB was there before a resumed run sent 2 kB.
FakeTransferItem ResumedItem() {
  FakeTransferItem item;
  item.fileName = "f.bin";
  item.totalSize = 4096;
  item.resumeOffset = 1024;
  item.transmitted = 2048;
  return item;
}

FakeTransferItem FreshItem() {
  FakeTransferItem item;
  item.fileName = "f.bin";
  item.totalSize = 4096;
  item.transmitted = 512;
  return item;
}

TEST_F(StatusHandlerTest, TransferReportsNameBothPathsAndTheSizes) {
  using H = ClassicalFileTransferStatusHandler;
  const FakeTransferItem resumed = ResumedItem();
  const FakeTransferItem fresh = FreshItem();
  const std::vector<EventCase> cases = {
      {"download", [&](H& h) { h.ReportFileTransfer(fresh, "/src", "/dst", 0); },
       {InfoLine(L"Download from \"/src/f.bin\" to \"/dst/f.bin\" (512 Bytes)")}},
      {"group download", [&](H& h) { h.ReportFileTransfer(fresh, "/src", "/dst", 2); },
       {InfoLine(L"Download from \"/src/f.bin\" to \"/dst/f.bin\" (512 Bytes)")}},
      {"resumed download", [&](H& h) { h.ReportFileTransfer(resumed, "/src", "/dst", 0); },
       {InfoLine(
           L"Download from \"/src/f.bin\" to \"/dst/f.bin\" resumed (remaining 2.00 kB of 4.00 kB transmitted)")}},
      {"upload shows the total", [&](H& h) { h.ReportFileTransfer(fresh, "/src", "/dst", 1); },
       {InfoLine(L"Upload from \"/src/f.bin\" to \"/dst/f.bin\" (4.00 kB)")}},
      {"resumed upload", [&](H& h) { h.ReportFileTransfer(resumed, "/src", "/dst", 1); },
       {InfoLine(L"Upload from \"/src/f.bin\" to \"/dst/f.bin\" resumed (remaining 2.00 kB of 4.00 kB transmitted)")}},
      {"group upload", [&](H& h) { h.ReportFileTransfer(fresh, "/src", "/dst", 3); },
       {InfoLine(L"Send file /src/f.bin")}},
      {"unknown kind", [&](H& h) { h.ReportFileTransfer(fresh, "/src", "/dst", 4); }, {}},
      {"upload report of a download kind", [&](H& h) { h.ReportUpload(fresh, "/src", "/dst", 0); }, {}},
      // What reached the destination counts the part sent before the resume.
      {"download aborted", [&](H& h) { h.OnTransferAborted(resumed, "/src", "/dst", 0); },
       {InfoLine(L"Download from \"/src/f.bin\" to \"/dst/f.bin\" aborted! (3.00 kB of 4.00 kB transmitted)")}},
      {"upload aborted", [&](H& h) { h.OnTransferAborted(fresh, "", "/dst", 1); },
       {InfoLine(L"Upload from \"f.bin\" to \"/dst/f.bin\" aborted! (512 Bytes of 4.00 kB transmitted)")}},
      {"cancelled skipping the rest", [&](H& h) { h.OnTransferAborted(fresh, "/src", "/dst", 2); },
       {InfoLine(L"File transfer was aborted on users request"), InfoLine(L"Skip all files")}},
      {"cancelled", [&](H& h) { h.OnTransferAborted(fresh, "/src", "/dst", 3); },
       {InfoLine(L"File transfer was aborted on users request")}},
      {"abort of unknown kind", [&](H& h) { h.OnTransferAborted(fresh, "/src", "/dst", 4); }, {}},
  };
  for (const EventCase& c : cases) {
    m_Log.Clear();
    c.report(*m_Handler);
    EXPECT_EQ(Logged(), c.expected) << c.name;
  }
}

TEST_F(StatusHandlerTest, AnItemWithoutCurrentFileIsNotReported) {
  FakeTransferItem item = FreshItem();
  item.fileName.reset();
  for (std::int32_t kind = 0; kind < 4; ++kind) {
    m_Handler->ReportFileTransfer(item, "/src", "/dst", kind);
    m_Handler->OnTransferAborted(item, "/src", "/dst", kind);
  }
  EXPECT_TRUE(Logged().empty());
}

// A session whose one participant is known by name.
class NamedParticipants final : public ksshared::IDisplayParticipants {
 public:
  explicit NamedParticipants(ksshared::DisplayParticipant participant) : m_Participant(std::move(participant)) {}
  ksshared::DisplayParticipant GetParticipant(const kssessionprotocol::ParticipantIdentifier& id) const override {
    return id == m_Participant.id ? m_Participant : ksshared::DisplayParticipant{};
  }
  kssessionprotocol::ParticipantIdentifier GetPartnerParticipantId(std::uint32_t) const override { return {}; }
  kssessionprotocol::ParticipantIdentifier GetFallbackParticipantId() const override { return {}; }

 private:
  const ksshared::DisplayParticipant m_Participant;
};

class OneParticipantSession final : public ksshared::IDisplaySession {
 public:
  explicit OneParticipantSession(ksshared::DisplayParticipant participant)
      : m_Participants(std::make_shared<NamedParticipants>(std::move(participant))) {}
  std::shared_ptr<const ksshared::IDisplayParticipants> GetParticipants() const override { return m_Participants; }
  bool IsDirectLan() const override { return false; }
  std::int32_t GetConnectionType() const override { return 10; }
  std::wstring GetPartnerAddressText() const override { return {}; }
  std::wstring GetMeetingIdText() const override { return {}; }

 private:
  const std::shared_ptr<const ksshared::IDisplayParticipants> m_Participants;
};

TEST_F(StatusHandlerTest, WithoutSessionTheStartingPartnerIsNamedByDeviceId) {
  m_Handler->OnServerStarted({5'000'000'001, 3});
  EXPECT_EQ(Logged(), (std::vector<Line>{InfoLine(L"Server started successfully"),
                                         InfoLine(L"File transfer started by 5000000001")}));
}

// The shutdown names the partner that started the server, not an unset one.
TEST_F(StatusHandlerTest, ShutdownNamesThePartnerThatStartedTheServer) {
  m_Handler->OnServerStarted({123456789, 2});
  m_Log.Clear();
  m_Handler->OnServerShutDown();
  EXPECT_EQ(Logged(), (std::vector<Line>{InfoLine(L"File transfer server shut down."),
                                         InfoLine(L"File transfer finished. : 123456789")}));

  const kssessionprotocol::ParticipantIdentifier partner{123456789, 2};
  m_Handler->SetSession(std::make_shared<OneParticipantSession>(ksshared::DisplayParticipant{partner, L"Alice"}));
  m_Handler->OnServerStarted(partner);
  m_Handler->OnServerShutDown();
  EXPECT_TRUE(m_Log.Contains(L"[FileTransfer]: File transfer started by Alice", kslogging::Info));
  EXPECT_TRUE(m_Log.Contains(L"[FileTransfer]: File transfer finished. : Alice", kslogging::Info));
  EXPECT_FALSE(m_Log.Contains(L"File transfer finished. : 0"));
}

TEST_F(StatusHandlerTest, ShutdownBeforeAnyStartNamesNoPartner) {
  m_Handler->OnServerShutDown();
  EXPECT_EQ(Logged().back(), InfoLine(L"File transfer finished. : 0"));
}

}  // namespace
}  // namespace ksvornick
