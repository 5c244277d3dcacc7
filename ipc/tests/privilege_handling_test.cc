#include "base/testing/wait_until.h"
#include "ipc/privilege_handling.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/strand.h"
#include "base/testing/capturing_log.h"
#include "base/testing/fake_timer_factory.h"
#include "base/testing/temp_dir.h"
#include "ipc/intra_process_connector.h"
#include "ipc/ipc_secret.h"
#include "ipc/ipc_service_endpoint.h"
#include "ipc/testing/fake_inter_process_base.h"
#include "ipc/testing/test_ipc_endpoint.h"

namespace ksinterprocessbase::PrivilegeHandling {
namespace {

using ksbcommand::BCommand;
using ksclientbase::BCommandCallback;
using Result = AdminVerificationClient::AdminVerificationResult;

constexpr uint32_t kTarget = kProcessTypeService;

// The shared fake IPC object, answering requests in the order they were
// sent. The proof itself must never wait for a proof.
class FakeIpc : public testing::FakeInterProcessBase {
 public:
  using FakeInterProcessBase::SendCommand;
  int32_t SendCommand(BCommand& command, uint32_t destinationTypes, const ResponseCallback& callback,
                      uint32_t timeoutSeconds, bool onlyIfConnected, AdminVerification adminVerification) override {
    EXPECT_EQ(adminVerification, kNoAdminVerification);
    return FakeInterProcessBase::SendCommand(command, destinationTypes, callback, timeoutSeconds, onlyIfConnected,
                                             adminVerification);
  }

  // Answers the oldest unanswered request.
  void Answer(const BCommand& answer, BCommandCallback::CallbackResult result = BCommandCallback::OK) {
    ASSERT_LT(m_Answered, SentCount());
    FakeInterProcessBase::Answer(m_Answered++, answer, result);
  }

 private:
  std::size_t m_Answered = 0;
};

class FakeReader : public IAdminVerificationSecretReader {
 public:
  void ReadSecret(const std::string& path, std::function<void(int, ksstd::ByteArrayTuple)> callback) const override {
    paths->push_back(path);
    callback(status, status == 0 ? ksstd::ByteArrayTupleFromVector(secret) : ksstd::ByteArrayTuple(0, nullptr));
  }
  int status = 0;
  std::vector<unsigned char> secret;
  std::shared_ptr<std::vector<std::string>> paths = std::make_shared<std::vector<std::string>>();
};

BCommand RequestAnswer(std::optional<int32_t> code, std::optional<std::string> path = std::nullopt) {
  BCommand answer(kControlVerificationRequestResponse, kControlCommandClass);
  if (code) {
    answer.SetParamInt(1, *code);
  }
  if (path) {
    answer.SetParamBuffer(2, std::string_view(*path));
  }
  return answer;
}

BCommand SolutionAnswer(std::optional<int32_t> code) {
  BCommand answer(kControlChallengeSolutionResponse, kControlCommandClass);
  if (code) {
    answer.SetParamInt(1, *code);
  }
  return answer;
}

class AdminVerificationClientTest : public ::testing::Test {
 protected:
  void Start() {
    AdminVerificationClient client(reader);
    client.PerformVerification(ipc, kTarget, [this](uint32_t processType, Result result) {
      EXPECT_EQ(processType, kTarget);
      results.push_back(result);
    });
  }
  bool ErrorLogged() const {
    for (const auto& line : log.Lines()) {
      if (line.level >= kslogging::Error) {
        return true;
      }
    }
    return false;
  }

  ksstd::testing::CapturingLog log;
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::shared_ptr<FakeIpc> ipc = std::make_shared<FakeIpc>();
  std::vector<Result> results;
};

TEST_F(AdminVerificationClientTest, AnswersToTheRequestThatEndTheProof) {
  struct Case {
    const char* name;
    BCommand answer;
    BCommandCallback::CallbackResult callbackResult;
    Result expected;
    const wchar_t* logged;  // null: nothing at Error
  };
  const Case cases[] = {
      {"no proof needed", RequestAnswer(2), BCommandCallback::OK, AdminVerificationClient::NotRequired, nullptr},
      {"write failed", RequestAnswer(1), BCommandCallback::OK, AdminVerificationClient::TransferFailed,
       L"AdminVerificationClient: Server failed to transfer secret"},
      {"refused", RequestAnswer(3), BCommandCallback::OK, AdminVerificationClient::TransferDenied,
       L"AdminVerificationClient: Server denied secret transfer"},
      {"unknown code", RequestAnswer(9), BCommandCallback::OK, AdminVerificationClient::ProtocolViolation,
       L"AdminVerificationClient: ProtocolViolation: Unknown VerificationRequest ResultCode: 9"},
      {"no code", RequestAnswer(std::nullopt), BCommandCallback::OK, AdminVerificationClient::ProtocolViolation,
       L"AdminVerificationClient: ProtocolViolation: Missing required parameter 1"},
      {"written without path", RequestAnswer(0), BCommandCallback::OK, AdminVerificationClient::ProtocolViolation,
       L"AdminVerificationClient: ProtocolViolation: Missing required parameter 2"},
      {"wrong answer", SolutionAnswer(0), BCommandCallback::OK, AdminVerificationClient::ProtocolViolation,
       L"AdminVerificationClient: ProtocolViolation: Invalid response"},
      {"time out", BCommand(), BCommandCallback::TimeOut, AdminVerificationClient::CommunicationError,
       L"AdminVerificationClient: CommunicationError: 1"},
      {"cancelled", BCommand(), BCommandCallback::Canceled, AdminVerificationClient::CommunicationError,
       L"AdminVerificationClient: CommunicationError: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    results.clear();
    ipc = std::make_shared<FakeIpc>();
    Start();
    ASSERT_EQ(ipc->SentCount(), 1u);
    EXPECT_TRUE(ipc->SentCommands()[0].command.GetCommandClass() == kControlCommandClass &&
                ipc->SentCommands()[0].command.GetCommandType() == kControlVerificationRequest);
    EXPECT_EQ(ipc->SentCommands()[0].destination, kTarget);
    EXPECT_TRUE(results.empty());
    ipc->Answer(c.answer, c.callbackResult);
    EXPECT_EQ(results, std::vector<Result>{c.expected});
    EXPECT_EQ(ipc->SentCount(), 1u) << "no solution may follow";
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged, kslogging::Error));
    } else {
      EXPECT_FALSE(ErrorLogged());
    }
  }
  EXPECT_TRUE(reader->paths->empty());
}

TEST_F(AdminVerificationClientTest, AnswersToTheSolution) {
  struct Case {
    const char* name;
    BCommand answer;
    BCommandCallback::CallbackResult callbackResult;
    Result expected;
    const wchar_t* logged;
  };
  const Case cases[] = {
      {"accepted", SolutionAnswer(0), BCommandCallback::OK, AdminVerificationClient::Verified, nullptr},
      {"rejected", SolutionAnswer(1), BCommandCallback::OK, AdminVerificationClient::SecretRejected, nullptr},
      {"unknown code", SolutionAnswer(7), BCommandCallback::OK, AdminVerificationClient::ProtocolViolation,
       L"AdminVerificationClient: ProtocolViolation: Unknown result code: 7"},
      {"no code", SolutionAnswer(std::nullopt), BCommandCallback::OK, AdminVerificationClient::ProtocolViolation,
       L"AdminVerificationClient: ProtocolViolation: Missing result code"},
      {"wrong answer", RequestAnswer(0, "/x"), BCommandCallback::OK, AdminVerificationClient::ProtocolViolation,
       L"AdminVerificationClient: ProtocolViolation: Invalid response"},
      {"access denied", BCommand(), BCommandCallback::AccessDenied, AdminVerificationClient::CommunicationError,
       L"AdminVerificationClient: CommunicationError: 3"},
  };
  // Zero bytes inside the secret must survive the trip.
  reader->secret = {0x00, 0x41, 0xFF, 0x00, 0x10};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    results.clear();
    ipc = std::make_shared<FakeIpc>();
    Start();
    ipc->Answer(RequestAnswer(0, "/var/lib/agent/proof"));
    ASSERT_EQ(ipc->SentCount(), 2u);
    const FakeIpc::Sent solution = ipc->SentCommands()[1];
    EXPECT_EQ(solution.command.GetCommandClass(), kControlCommandClass);
    EXPECT_EQ(solution.command.GetCommandType(), kControlChallengeSolution);
    EXPECT_EQ(solution.destination, kTarget);
    EXPECT_EQ(ksstd::ByteArrayTupleToVector(solution.command.GetParamByteArray(1)), reader->secret);
    EXPECT_TRUE(results.empty());
    ipc->Answer(c.answer, c.callbackResult);
    EXPECT_EQ(results, std::vector<Result>{c.expected});
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged, kslogging::Error));
    } else {
      EXPECT_FALSE(ErrorLogged());
    }
  }
  EXPECT_EQ(reader->paths->back(), "/var/lib/agent/proof");
}

TEST_F(AdminVerificationClientTest, PathSentWithTerminatorIsReadWithoutIt) {
  Start();
  ipc->Answer(RequestAnswer(0, std::string("/run/proof\0", 11)));
  ASSERT_EQ(reader->paths->size(), 1u);
  EXPECT_EQ(reader->paths->front(), "/run/proof");
}

TEST_F(AdminVerificationClientTest, EmptySecretIsSentAsEmptyParameter) {
  reader->secret.clear();
  Start();
  ipc->Answer(RequestAnswer(0, "/p"));
  ASSERT_EQ(ipc->SentCount(), 2u);
  EXPECT_TRUE(ipc->SentCommands()[1].command.HasParam(1));
  ipc->Answer(SolutionAnswer(0));
  EXPECT_EQ(results, std::vector<Result>{AdminVerificationClient::Verified});
}

TEST_F(AdminVerificationClientTest, UnreadableSecretEndsWithoutSolutionOrLog) {
  reader->status = 1;
  Start();
  ipc->Answer(RequestAnswer(0, "/p"));
  EXPECT_EQ(ipc->SentCount(), 1u);
  EXPECT_EQ(results, std::vector<Result>{AdminVerificationClient::SecretUnreadable});
  EXPECT_FALSE(ErrorLogged());
}

TEST_F(AdminVerificationClientTest, MissingIpcEndsAtOnce) {
  AdminVerificationClient client(reader);
  client.PerformVerification(nullptr, kTarget, [this](uint32_t, Result result) { results.push_back(result); });
  EXPECT_EQ(results, std::vector<Result>{AdminVerificationClient::CommunicationError});
  EXPECT_TRUE(log.Contains(L"AdminVerificationClient: CommunicationError: IPC not available", kslogging::Error));
}

TEST_F(AdminVerificationClientTest, IpcGoneBeforeTheAnswerEndsTheProof) {
  Start();
  // The pending callback outlives the IPC object, as it would in a registry
  // being closed by another owner.
  FakeIpc::Sent pending = ipc->SentCommands()[0];
  ipc.reset();
  pending.callback(RequestAnswer(0, "/p"), BCommandCallback::OK);
  EXPECT_EQ(results, std::vector<Result>{AdminVerificationClient::CommunicationError});
  EXPECT_TRUE(log.Contains(L"AdminVerificationClient: CommunicationError: IPC not available"));
  EXPECT_TRUE(reader->paths->empty());
}

TEST(IpcAdminProofTest, ProvesThroughTheAttachedIpcOnly) {
  ksstd::testing::CapturingLog log;
  auto reader = std::make_shared<FakeReader>();
  IpcAdminProof proof(std::make_shared<AdminVerificationClient>(reader));
  std::vector<int32_t> results;
  auto done = [&results](int32_t result) { results.push_back(result); };

  proof.PerformVerification(kTarget, done);
  EXPECT_EQ(results, std::vector<int32_t>{kProofCommunicationError});

  auto ipc = std::make_shared<FakeIpc>();
  proof.Attach(ipc);
  proof.PerformVerification(kTarget, done);
  ASSERT_EQ(ipc->SentCount(), 1u);
  ipc->Answer(RequestAnswer(0, "/p"));
  ipc->Answer(SolutionAnswer(1));
  EXPECT_EQ(results, (std::vector<int32_t>{kProofCommunicationError, kProofSecretRejected}));
}

// ---------------------------------------------------------------------------
// Reading the secret file

struct ReadOutcome {
  int status = -1;
  std::vector<unsigned char> bytes;
  int calls = 0;
};

ReadOutcome ReadWithFileReader(const std::string& path) {
  ReadOutcome outcome;
  AdminVerificationSecretReaderFile reader;
  reader.ReadSecret(path, [&outcome](int status, ksstd::ByteArrayTuple secret) {
    ++outcome.calls;
    outcome.status = status;
    outcome.bytes = ksstd::ByteArrayTupleToVector(secret);
  });
  return outcome;
}

TEST(AdminVerificationSecretReaderFileTest, ReadsRegularFilesOnly) {
  ksstd::testing::TempDir dir("ks-proof");
  const std::vector<unsigned char> secret = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x00};
  dir.WriteFile("secret", secret);
  dir.WriteFile("empty", {});
  dir.WriteFile("huge", std::vector<unsigned char>(kMaxSecretFileSize + 1, 0x5A));
  std::filesystem::create_symlink(dir.PathOf("secret"), dir.PathOf("link"));
  std::filesystem::create_directory(dir.PathOf("folder"));
  ASSERT_EQ(::mkfifo(dir.PathOf("fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    int status;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"secret", 0, secret},
      {"empty", 0, {}},
      {"missing", 1, {}},
      // Another user could plant a link to a file they cannot read themselves.
      {"link", 1, {}},
      {"folder", 1, {}},
      // Must not block the receive path waiting for a writer.
      {"fifo", 1, {}},
      {"huge", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadOutcome outcome = ReadWithFileReader(dir.PathOf(c.name));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.bytes, c.bytes);
  }
}

// The whole proof rests on an unprivileged process being unable to read what
// the network side writes.
TEST(AdminVerificationSecretFileTest, UnprivilegedProcessCannotReadWrittenSecret) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another user";
  }
  ksstd::testing::TempDir dir("ks-proof");
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string path = dir.PathOf("secret");
  ASSERT_TRUE(WriteAdminVerificationSecretFile(path, ksstd::ByteArrayTupleFromVector({1, 2, 3})));
  EXPECT_EQ(ReadWithFileReader(path).status, 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    // Only system calls here: other threads may have held allocator locks at the fork.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AdminVerificationSecretFileTest, WritesPrivateFileAndReplacesWhatWasThere) {
  ksstd::testing::TempDir dir("ks-proof");
  const std::string path = dir.PathOf("secret");
  dir.WriteText("victim", "keep");
  // A link planted at the path is replaced, never written through.
  std::filesystem::create_symlink(dir.PathOf("victim"), path);

  const std::vector<unsigned char> secret = {9, 0, 8, 7};
  ASSERT_TRUE(WriteAdminVerificationSecretFile(path, ksstd::ByteArrayTupleFromVector(secret)));
  EXPECT_EQ(dir.ReadText("victim"), "keep");
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.ReadFile("secret"), secret);

  ASSERT_TRUE(WriteAdminVerificationSecretFile(path, ksstd::ByteArrayTupleFromVector({1})));
  EXPECT_EQ(dir.ReadFile("secret"), std::vector<unsigned char>{1});
  // No temporary files are left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);

  EXPECT_FALSE(
      WriteAdminVerificationSecretFile(dir.PathOf("no-such-folder/secret"), ksstd::ByteArrayTupleFromVector({1})));
}

// ---------------------------------------------------------------------------
// Refusal notices

constexpr uint8_t kKind = 2;

BCommand Refusal(std::optional<int32_t> requestNumber) {
  BCommand notice(kControlAccessDenied, kControlCommandClass);
  if (requestNumber) {
    notice.SetParamInt(1, *requestNumber);
  }
  return notice;
}

TEST(AccessDeniedHandlerTest, FinishesTheRefusedRequestWithAccessDenied) {
  ksstd::testing::CapturingLog log;
  // Declared before the registry, which cancels what is left when it goes.
  std::vector<std::pair<int32_t, bool>> calls;  // (result, answer empty)
  auto registry = std::make_shared<ksclientbase::CommandCallbackRegistry>();
  auto record = [&calls](const BCommand& answer, BCommandCallback::CallbackResult result) {
    calls.emplace_back(result, answer.GetParams().empty() && answer.GetCommandType() == 0);
  };
  registry->Add(kKind, 41, std::make_shared<BCommandCallback>(record, kTarget), 0);
  registry->Add(kKind, 42, std::make_shared<BCommandCallback>(record, kTarget), 0);
  AccessDeniedHandler handler(registry, kKind);

  EXPECT_TRUE(handler.HandleIpcCommand(std::make_shared<BCommand>(Refusal(41))));
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, bool>>{{BCommandCallback::AccessDenied, true}}));
  EXPECT_EQ(registry->Find(kKind, 41), nullptr);
  EXPECT_NE(registry->Find(kKind, 42), nullptr) << "the other request stays pending";

  // Its answer already came (or the notice repeats): nothing left to finish.
  EXPECT_TRUE(handler.HandleIpcCommand(std::make_shared<BCommand>(Refusal(41))));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(
      log.Contains(L"AccessDeniedHandler: Denied command does not have a callback stored (anymore). Command number: 41",
                   kslogging::Warning));
}

TEST(AccessDeniedHandlerTest, RejectsWhatIsNotAUsableNotice) {
  ksstd::testing::CapturingLog log;
  int calls = 0;
  auto registry = std::make_shared<ksclientbase::CommandCallbackRegistry>();
  registry->Add(kKind, 0,
                std::make_shared<BCommandCallback>(
                    [&calls](const BCommand&, BCommandCallback::CallbackResult) { ++calls; }, kTarget),
                0);
  AccessDeniedHandler handler(registry, kKind);

  struct Case {
    const char* name;
    std::shared_ptr<BCommand> command;
    bool handled;
    const wchar_t* logged;
  };
  const Case cases[] = {
      {"null", nullptr, false, L"AccessDeniedHandler: HandleIpcCommand called without command"},
      {"other type", std::make_shared<BCommand>(kControlChallengeSolutionResponse, kControlCommandClass), false,
       L"AccessDeniedHandler: HandleIpcCommand called with wrong command"},
      {"other class", std::make_shared<BCommand>(kControlAccessDenied, uint8_t{3}), false,
       L"AccessDeniedHandler: HandleIpcCommand called with wrong command"},
      // Must not be taken for request number 0.
      {"no number", std::make_shared<BCommand>(Refusal(std::nullopt)), true,
       L"AccessDeniedHandler: ProtocolViolation: Missing required parameter 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    EXPECT_EQ(handler.HandleIpcCommand(c.command), c.handled);
    EXPECT_TRUE(log.Contains(c.logged, kslogging::Error));
  }
  EXPECT_EQ(calls, 0);
  EXPECT_NE(registry->Find(kKind, 0), nullptr);
  registry->CancelAll();
}

// ---------------------------------------------------------------------------
// Through a real IPC object and service endpoint

using ksstd::testing::WaitUntil;

using ClientEndpoint = testing::TestIpcEndpoint;

// Plays the network side of the proof: writes a fresh secret per request,
// grants the connection that returns it, and refuses class 2 requests of
// connections without rights.
struct NetworkSide {
  std::mutex mutex;
  std::string folder;
  bool refuseTransfer = false;
  int written = 0;
  std::map<const void*, std::vector<unsigned char>> expected;
  std::vector<int32_t> served;  // tags of the class 2 requests it ran

  static int32_t SenderOf(const BCommand& command) { return std::get<1>(command.GetParamInt(kParamSenderType)); }

  static void Answer(IpcServiceEndpoint& service, const BCommand& request, BCommand answer) {
    answer.SetParamInt(ksbcommand::kParamAnsweredRequestId,
                       std::get<1>(request.GetParamInt(ksbcommand::kParamRequestId)));
    service.SendToProcesses(answer, static_cast<uint32_t>(SenderOf(request)));
  }

  void Handle(IpcServiceEndpoint& service, const ksbcommand::BCommandPtr& command,
              const ksprocessconnector::IProcessConnectorPtr& from) {
    if (command->GetCommandClass() == kControlCommandClass &&
        command->GetCommandType() == kControlVerificationRequest) {
      std::lock_guard lock(mutex);
      if (refuseTransfer) {
        Answer(service, *command, RequestAnswer(kSecretTransferRefused));
        return;
      }
      std::random_device random;
      std::vector<unsigned char> secret(16);
      for (unsigned char& byte : secret) {
        byte = static_cast<unsigned char>(random());
      }
      const std::string path = folder + "/proof-" + std::to_string(++written);
      ASSERT_TRUE(WriteAdminVerificationSecretFile(path, ksstd::ByteArrayTupleFromVector(secret)));
      expected[from.get()] = secret;
      Answer(service, *command, RequestAnswer(kSecretWritten, path));
    } else if (command->GetCommandClass() == kControlCommandClass &&
               command->GetCommandType() == kControlChallengeSolution) {
      bool accepted = false;
      {
        std::lock_guard lock(mutex);
        accepted = expected.count(from.get()) != 0 &&
                   ksstd::ByteArrayTupleToVector(command->GetParamByteArray(1)) == expected[from.get()];
      }
      from->SetAdminRights(accepted);
      Answer(service, *command, SolutionAnswer(accepted ? kSolutionAccepted : kSolutionRejected));
    } else if (command->GetCommandClass() == 2) {
      const int32_t tag = std::get<1>(command->GetParamInt(20));
      if (!from->HasAdminRights()) {
        BCommand refusal = Refusal(std::get<1>(command->GetParamInt(ksbcommand::kParamRequestId)));
        service.SendToProcesses(refusal, static_cast<uint32_t>(SenderOf(*command)));
        return;
      }
      {
        std::lock_guard lock(mutex);
        served.push_back(tag);
      }
      BCommand answer(7, 2);
      answer.SetParamInt(20, tag + 1000);
      Answer(service, *command, answer);
    }
  }
};

class PrivilegeOverIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetFinalShutdownForTesting();
    m_Network->folder = m_Dir.Path();
    m_Service = IpcServiceEndpoint::Create(m_Secret, m_Version);
    std::weak_ptr<IpcServiceEndpoint> weakService = m_Service;
    m_Service->SetCommandHandler(
        [network = m_Network, weakService](const ksbcommand::BCommandPtr& command,
                                           const ksprocessconnector::IProcessConnectorPtr& from) {
          if (auto service = weakService.lock()) {
            network->Handle(*service, command, from);
          }
        });
  }

  void TearDown() override {
    for (auto& client : m_Clients) {
      client->ShutDown(kReasonUserEnd, false);
    }
    m_Service->Stop();
    for (auto& client : m_Clients) {
      testing::DrainStrand(*client);
    }
  }

  std::shared_ptr<ClientEndpoint> MakeClient(std::shared_ptr<const IAdminVerificationSecretReader> reader, bool eager) {
    auto proof = std::make_shared<IpcAdminProof>(std::make_shared<AdminVerificationClient>(std::move(reader)));
    InterProcessDependencies dependencies;
    dependencies.timerFactory = std::make_unique<ksstd::testing::FakeSteadyTimerFactory>(m_Timers);
    dependencies.adminProof = proof;
    InterProcessConfiguration configuration;
    configuration.eagerAdminProof = eager;
    auto client =
        std::make_shared<ClientEndpoint>(kProcessTypeCommandLine, m_Version, configuration, std::move(dependencies));
    proof->Attach(client);
    m_Clients.push_back(client);
    return client;
  }

  void ConnectIntra(const std::shared_ptr<ClientEndpoint>& client) {
    auto half = ksprocessconnector::IntraProcessConnector::Create(client->MakeConnectorEventFunction());
    m_Service->ConnectIntraProcess(half);
    client->StartIntraProcessCommunication(half, ToCustomIpcSecret(m_Secret));
    ASSERT_TRUE(WaitUntil([&] { return client->GetState() == 3; }));
    client->SetReadyToProcessCommands(true);
  }

  // (callback result, tag of the answer) of one request.
  struct Outcome {
    std::mutex mutex;
    std::optional<std::pair<int32_t, int32_t>> value;
  };
  std::shared_ptr<Outcome> Send(const std::shared_ptr<ClientEndpoint>& client, int32_t tag,
                                IInterProcessBase::AdminVerification verification) {
    auto outcome = std::make_shared<Outcome>();
    BCommand request(6, 2);
    request.SetParamInt(20, tag);
    client->SendCommand(
        request, kProcessTypeService,
        [outcome](const BCommand& answer, BCommandCallback::CallbackResult result) {
          std::lock_guard lock(outcome->mutex);
          EXPECT_FALSE(outcome->value) << "callback finished twice";
          outcome->value = std::make_pair(static_cast<int32_t>(result), std::get<1>(answer.GetParamInt(20)));
        },
        0, false, verification);
    return outcome;
  }
  static std::pair<int32_t, int32_t> Await(const std::shared_ptr<Outcome>& outcome) {
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lock(outcome->mutex);
      return outcome->value.has_value();
    }));
    std::lock_guard lock(outcome->mutex);
    return outcome->value.value_or(std::make_pair(-1, -1));
  }

  ksstd::testing::TempDir m_Dir{"ks-proof"};
  std::shared_ptr<NetworkSide> m_Network = std::make_shared<NetworkSide>();
  std::shared_ptr<ksstd::testing::FakeTimerQueue> m_Timers = std::make_shared<ksstd::testing::FakeTimerQueue>();
  IpcSecret m_Secret = GenerateIpcSecret();
  ksversion::BuildVersion m_Version{15, 4, 321, L"15.4.321", "15.4.321", L""};
  std::shared_ptr<IpcServiceEndpoint> m_Service;
  std::vector<std::shared_ptr<ClientEndpoint>> m_Clients;
};

TEST_F(PrivilegeOverIpcTest, ProofFromTheSecretFileUnlocksAdministratorCommands) {
  auto client = MakeClient(nullptr, false);
  ConnectIntra(client);
  EXPECT_TRUE(client->NeedsAdminVerification());

  EXPECT_EQ(Await(Send(client, 5, IInterProcessBase::kRequireAdminVerification)),
            std::make_pair(static_cast<int32_t>(BCommandCallback::OK), 1005));
  EXPECT_FALSE(client->NeedsAdminVerification());
  // Later sends ride on the same proof.
  EXPECT_EQ(Await(Send(client, 6, IInterProcessBase::kRequireAdminVerification)),
            std::make_pair(static_cast<int32_t>(BCommandCallback::OK), 1006));
  std::lock_guard lock(m_Network->mutex);
  EXPECT_EQ(m_Network->written, 1);
}

TEST_F(PrivilegeOverIpcTest, FailedProofRefusesTheCommandWithoutSendingIt) {
  auto forger = std::make_shared<FakeReader>();
  forger->secret = {1, 2, 3};
  auto client = MakeClient(forger, false);
  ConnectIntra(client);

  EXPECT_EQ(Await(Send(client, 5, IInterProcessBase::kRequireAdminVerification)).first, BCommandCallback::AccessDenied);
  EXPECT_TRUE(client->NeedsAdminVerification());
  std::lock_guard lock(m_Network->mutex);
  EXPECT_TRUE(m_Network->served.empty());
}

TEST_F(PrivilegeOverIpcTest, RefusalNoticeFinishesTheRefusedRequest) {
  auto client = MakeClient(nullptr, false);
  ConnectIntra(client);
  // No timer ever fires here: only the notice can finish the request.
  EXPECT_EQ(Await(Send(client, 5, IInterProcessBase::kNoAdminVerification)).first, BCommandCallback::AccessDenied);
}

TEST_F(PrivilegeOverIpcTest, HandshakeProofOverLocalTcp) {
  const uint16_t port = m_Service->ListenTcp(0);
  auto proven = MakeClient(nullptr, true);
  EXPECT_EQ(proven->ConnectToOtherProcess(port, 1, false, ToCustomIpcSecret(m_Secret)), kConnectResultConnected);
  proven->SetReadyToProcessCommands(true);
  EXPECT_EQ(Await(Send(proven, 8, IInterProcessBase::kNoAdminVerification)),
            std::make_pair(static_cast<int32_t>(BCommandCallback::OK), 1008));
  proven->ShutDown(kReasonUserEnd, false);

  {
    std::lock_guard lock(m_Network->mutex);
    m_Network->refuseTransfer = true;
  }
  auto refused = MakeClient(nullptr, true);
  // Refused transfers are an access problem, not a lost connection.
  EXPECT_EQ(refused->ConnectToOtherProcess(port, 1, false, ToCustomIpcSecret(m_Secret)), 5);
}

}  // namespace
}  // namespace ksinterprocessbase::PrivilegeHandling
